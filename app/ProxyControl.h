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

// The parent proxy options as given on the command line (--upstream, --no-upstream).
struct RouteOptions {
  std::optional<std::string> upstream;
  std::optional<std::string> noUpstream;
};

// The parent proxy and the targets that go direct, set before the proxy's first start, as
// applyAllowedClients sets the clients: the stored "upstream" and "no-upstream" values, each
// replaced by its option when given, and an accepted option stored. Empty "upstream" is no
// parent, empty "no-upstream" the default list. A malformed text is refused: false, with
// `error` naming the option or stored value and what is wrong (never a password), and nothing
// of it stored or applied.
bool applyParentProxy(TIdHTTPProxyServer &ps, Settings *settings, const RouteOptions &options,
                      std::string &error);

// "Parent proxy: http://host:port", told after kStartedLine when a parent is set.
inline constexpr const char *kParentProxyPrefix = "Parent proxy: ";

// The Save action. The port text converts as the port field's text does (leading spaces, a sign,
// decimal or "$"/"x"/"0x" hexadecimal, nothing after the number); a negative result or text that
// does not convert is refused with kInvalidPortLine and nothing changes. Otherwise a running
// proxy is stopped (kStoppedLine, even when the port is the same), the port is stored (when
// there is a store; a failure there is ignored) and the proxy is started on it (kStartedLine).
// Then, when a parent proxy is set, kParentProxyPrefix and its name (without credentials).
// A failure on the way is logged as kErrorPrefix + its message and skips the rest; ports
// outside 0..65535 fail in the bind, never cut to 16 bits.
void saveAndStart(TIdHTTPProxyServer &ps, Settings *settings, std::string_view portText,
                  const LogSink &log);

// "N log line(s) dropped": told in place of lines the log could not take.
std::string droppedLine(std::uint64_t count);

// "Request from: " / "Disconnected: " / "Refused: " with the client's address and port.
std::string requestFromLine(const TIdContext &context);
std::string disconnectedLine(const TIdContext &context);
std::string refusedLine(const TIdContext &context);
