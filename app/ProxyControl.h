#pragma once
// How the window and the headless front end drive the proxy: its stored configuration, the Save
// action (validate the port text, stop, store, start) and the texts of every log line. Both
// front ends run these on their one controlling thread, except the line builders, which any
// thread may call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class Settings;
class TIdContext;
class TIdHTTPProxyServer;

// Receives one log line, without a line break.
using LogSink = std::function<void(const std::string &line)>;

inline constexpr const char *kInvalidPortLine = "Invalid port number!";
inline constexpr const char *kStoppedLine = "Stopped";
inline constexpr const char *kStartedLine = "Calvoran Started";
inline constexpr const char *kErrorPrefix = "Error: ";
inline constexpr const char *kDefaultPortText = "8080";
inline constexpr const char *kNoIPv6Line = "IPv6 is not available here: listening on IPv4 only.";

// The configuration the program keeps with its proxy, applied over the component's defaults
// before the first activation: one binding 0.0.0.0:8080 and the program's reply texts.
void applyStoredSettings(TIdHTTPProxyServer &ps);

// The clients the proxy serves, set before its first start: the stored list, replaced by
// `allowText` (the --allow option) when that is given; an accepted `allowText` is stored (when
// there is a store). Empty or absent text is the local networks. A malformed text is refused:
// the result is false, `error` says whether the option or the stored value was wrong, which
// item and why, and neither is stored or applied (a stored list that parses is still applied
// when only the option is wrong).
bool applyAllowedClients(TIdHTTPProxyServer &ps, Settings *settings,
                         const std::optional<std::string> &allowText, std::string &error);

// The local addresses the proxy listens on, set before its first start as applyAllowedClients
// sets its clients: the stored list, replaced by `listenText` (the --listen option) when that is
// given; an accepted `listenText` is stored (when there is a store). Empty or absent text is
// every address: "0.0.0.0" and "::" (IPv6 clients have a socket of their own), or "0.0.0.0"
// alone where the machine has no IPv6, which `log` is told with kNoIPv6Line. Otherwise the
// text is IPv4 and IPv6 addresses separated by commas, each one of this machine's, or a
// wildcard. A text that is refused leaves the result false, `error` saying which item is wrong
// and why, and nothing stored; the proxy then keeps the stored addresses if they are usable,
// else every address.
bool applyListenAddresses(TIdHTTPProxyServer &ps, Settings *settings,
                          const std::optional<std::string> &listenText, std::string &error,
                          const LogSink &log);

// The Save action. The port text converts as the port field's text does (leading spaces, a sign,
// decimal or "$"/"x"/"0x" hexadecimal, nothing after the number); a negative result or text that
// does not convert is refused with kInvalidPortLine and nothing changes. Otherwise a running
// proxy is stopped (kStoppedLine, even when the port is the same), the port is stored (when
// there is a store; a failure there is ignored) and the proxy is started on it, on every one of
// its addresses (kStartedLine).
// A failure on the way is logged as kErrorPrefix + its message and skips the rest; ports
// outside 0..65535 fail in the bind, never cut to 16 bits.
void saveAndStart(TIdHTTPProxyServer &ps, Settings *settings, std::string_view portText,
                  const LogSink &log);

// "N log line(s) dropped": told in place of lines the log could not take.
std::string droppedLine(std::uint64_t count);

// "Request from: " / "Disconnected: " / "Refused: " with the client's address and port, an IPv6
// address in brackets ("[2001:db8::5]:50412").
std::string requestFromLine(const TIdContext &context);
std::string disconnectedLine(const TIdContext &context);
std::string refusedLine(const TIdContext &context);
