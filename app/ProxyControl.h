#pragma once
// How the window and the headless front end drive the proxy: its stored configuration, the Save
// action (validate the port text, stop, store, start) and the texts of every log line. Both
// front ends run these on their one controlling thread, except the line builders, which any
// thread may call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Settings;
class TIdContext;
class TIdHTTPProxyServer;
struct TIdRequestDone;
struct StartOptions;
struct TIdBinding;

// Receives one log line, without a line break.
using LogSink = std::function<void(const std::string &line)>;

inline constexpr const char *kInvalidPortLine = "Invalid port number";
inline constexpr const char *kUnchangedPortPrefix = "Port unchanged, the proxy goes on: ";
inline constexpr const char *kStoppedLine = "Stopped";
inline constexpr const char *kStartedLine = "Calvoran Started";
inline constexpr const char *kErrorPrefix = "Error: ";
inline constexpr const char *kDefaultPortText = "8080";
inline constexpr const char *kNoIPv6Line = "IPv6 is not available here: listening on IPv4 only.";

// The configuration the program keeps with its proxy, applied over the component's defaults
// before the first activation: one binding 0.0.0.0:8080 and the program's reply texts.
void applyStoredSettings(TIdHTTPProxyServer &ps);

// The clients the proxy serves, set before its first start: the stored list, replaced by
// `allowText` (the --allow option) when that is given. Empty or absent text is the local
// networks. A malformed text is refused: the result is false, `error` says whether the option or
// the stored value was wrong, which item and why, and it is not applied (a stored list that
// parses is still applied when only the option is wrong).
bool applyAllowedClients(TIdHTTPProxyServer &ps, Settings *settings,
                         const std::optional<std::string> &allowText, std::string &error);

// The local addresses the proxy listens on, set before its first start as applyAllowedClients
// sets its clients: the stored list, replaced by `listenText` (the --listen option) when that is
// given. Empty or absent text is
// every address: "0.0.0.0" and "::" (IPv6 clients have a socket of their own), or "0.0.0.0"
// alone where the machine has no IPv6, which `log` is told with kNoIPv6Line. Otherwise the
// text is IPv4 and IPv6 addresses separated by commas, each one of this machine's, or a
// wildcard. A text that is refused leaves the result false, `error` saying which item is wrong
// and why; the proxy then keeps the stored addresses if they are usable,
// else every address.
bool applyListenAddresses(TIdHTTPProxyServer &ps, Settings *settings,
                          const std::optional<std::string> &listenText, std::string &error,
                          const LogSink &log);

// Which lines the log shows besides start, stop, errors and refused clients: the connection
// lines ("Request from:", "Disconnected:"), a line per request, or both.
enum class LogView { Connections, Requests, Both };
inline bool showsConnections(LogView view) { return view != LogView::Requests; }
inline bool showsRequests(LogView view) { return view != LogView::Connections; }

// The view, from the stored value "log", replaced by `logText` (the --log option) when that is
// given: "connections", "requests" or "both"; Both when nothing is stored. A malformed text is
// refused: the result is false, `error` says whether the option or the stored value was wrong,
// and `view` is the stored view (Both when that is wrong too). Stores nothing: the caller
// stores an accepted option once every option was accepted.
bool readLogView(const Settings *settings, const std::optional<std::string> &logText, LogView &view,
                 std::string &error);

// The parent proxy and the targets that go direct, set before the proxy's first start, as
// applyAllowedClients sets the clients: the stored "upstream" and "no-upstream" values, each
// replaced by its option (--upstream, --no-upstream) when given. Empty "upstream" is no parent,
// empty "no-upstream" the default list. A malformed text is refused: false, with `error` naming
// the option or stored value and what is wrong (never a password), and it is not applied.
bool applyParentProxy(TIdHTTPProxyServer &ps, Settings *settings,
                      const std::optional<std::string> &upstreamText,
                      const std::optional<std::string> &noUpstreamText, std::string &error);

// "Parent proxy: http://host:port", told after kStartedLine when a parent is set.
inline constexpr const char *kParentProxyPrefix = "Parent proxy: ";

// The command line's replacements for the stored configuration (StartOptions), applied before
// the first start: the log view (readLogView), the allowed clients (applyAllowedClients), the
// listening addresses (applyListenAddresses, which tells `log` of a machine without IPv6) and
// the parent proxy (applyParentProxy). The options given are stored once all of them were
// accepted. False when one is refused: `error` says which and why, none is stored, and the
// stored configuration (or the defaults, where a stored value is refused too) is applied.
bool applyStartOptions(TIdHTTPProxyServer &ps, Settings *settings, const StartOptions &options,
                       LogView &view, std::string &error, const LogSink &log);

// The port field's text as a port: decimal digits only (no sign, space or other base), 1 to
// 65535. Nothing when it is anything else, with `why` saying what is wrong, as the refusal line
// tells it ("\"80a\" is not a number (digits only, 1 to 65535)", "0 is outside 1 to 65535").
std::optional<int> portFromText(std::string_view text, std::string &why);

// "Listening on 0.0.0.0:8080 and [::]:8080": the addresses of the proxy's bindings, IPv6 in
// brackets, the last two joined by " and ", the others by ", ". Told after kStartedLine.
std::string listeningLine(const std::vector<TIdBinding> &bindings);
// The same addresses without "Listening on ", for a status line.
std::string listeningText(const std::vector<TIdBinding> &bindings);
inline constexpr const char *kListeningPrefix = "Listening on ";

// The Save action. A port text that portFromText refuses is told as kInvalidPortLine + ": " +
// what is wrong (and, while the proxy runs, the port it keeps), and nothing changes. Save with
// the port a running proxy already has restarts nothing: kUnchangedPortPrefix and where it listens
// are told, running transfers go on. Otherwise a running proxy is stopped (kStoppedLine), the port
// is stored (when there is a store; a failure there is ignored) and the proxy is started on it,
// on every one of its addresses (kStartedLine, then listeningLine). Then, when a parent proxy
// is set, kParentProxyPrefix and its name (without credentials).
// A failure on the way is logged as kErrorPrefix + its message and skips the rest.
void saveAndStart(TIdHTTPProxyServer &ps, Settings *settings, std::string_view portText,
                  const LogSink &log);

// "N log line(s) dropped": told in place of lines the log could not take.
std::string droppedLine(std::uint64_t count);

// "Request from: " / "Disconnected: " / "Refused: " with the client's address and port, an IPv6
// address in brackets ("[2001:db8::5]:50412").
std::string requestFromLine(const TIdContext &context);
std::string disconnectedLine(const TIdContext &context);
std::string refusedLine(const TIdContext &context);

// What became of one request, in one line: method, URL without its query, then
//   the status, the answer's body size and the time taken, and "(N sent)" after a request
//   body: "GET http://example.com/news?… 200 48.2 KB 35 ms";
//   for a tunnel, the bytes each way ("in": from the origin) and the time taken:
//   "CONNECT example.com:443 12.5 MB in, 1.1 MB out, 3 min 2 s";
//   for the proxy's own answer, its status and reason: "GET http://127.0.0.1:9/ 502 could not
//   connect: Connection refused";
//   with ", cut short: the origin failed" (or the client left, timed out, the proxy stopped)
//   after an answer or tunnel that ended early, and "no answer after 2.1 s: the client left"
//   in place of the status when no answer began.
std::string requestDoneLine(const TIdRequestDone &request);
// "0 B", "999 B", "1.0 KB", "48.2 KB", "1.0 GB": below 1000 bytes in bytes, above in units of
// 1000 with one decimal, rounded, in the largest unit that keeps the figure under 1000.
std::string sizeText(std::int64_t bytes);
// "35 ms" (whole milliseconds, below a second), "4.1 s" (tenths, below a minute), "3 min 2 s",
// "2 h 5 min".
std::string durationText(std::chrono::steady_clock::duration duration);
