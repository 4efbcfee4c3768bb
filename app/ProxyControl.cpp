#include "app/ProxyControl.h"

#include "app/Options.h"
#include "app/Settings.h"
#include "net/IdContext.h"
#include "net/Socket.h"
#include "proxy/AccessList.h"
#include "proxy/IdHTTPProxyServer.h"
#include "proxy/Upstream.h"
#include "text/IdGlobal.h"

#include <charconv>
#include <exception>
#include <stdexcept>
#include <vector>

namespace {

std::string peerText(const TIdContext &context) {
  const TIdSocketHandle &binding = context.Binding();
  return net::endpointText(binding.PeerIP, binding.PeerPort);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The wildcard of an address's family.
const char *wildcardOf(const sockaddr_storage &address) {
  return address.ss_family == AF_INET6 ? "::" : "0.0.0.0";
}

// The addresses of a --listen text, each in its usual form (IPv4-mapped IPv6 addresses as the
// IPv4 address they carry); throws std::invalid_argument naming the item that is wrong.
std::vector<std::string> parseListen(std::string_view text) {
  std::vector<std::string> addresses;
  std::vector<int> families; // of each address taken so far
  for (int index = 1;; ++index) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && isBlank(item.front()))
      item.remove_prefix(1);
    while (!item.empty() && isBlank(item.back()))
      item.remove_suffix(1);
    const std::string quoted = "item " + std::to_string(index) + " \"" + std::string(item) + "\"";
    if (item.empty())
      throw std::invalid_argument("item " + std::to_string(index) +
                                  " is empty (two commas in a row, or one at an end)");
    if (item.find('%') != std::string_view::npos)
      throw std::invalid_argument(quoted + ": an address with a zone (\"%\") cannot be used");
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string ip(item);
    if (!net::addressFromText(ip, 0, address, length))
      throw std::invalid_argument(quoted + ": not an IPv4 or IPv6 address (the list holds "
                                           "addresses of this machine, such as 127.0.0.1 or ::1)");
    int port = 0;
    net::addressText(address, ip, port);
    if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) {
      ip = ip.substr(7); // ::ffff:a.b.c.d, as inet_ntop writes a mapped address
      net::addressFromText(ip, 0, address, length);
    }
    if (!net::isLocalAddress(address))
      throw std::invalid_argument(quoted + ": not an address of this machine");
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (addresses[i] == ip)
        throw std::invalid_argument(quoted + ": listed twice");
      const char *wildcard = wildcardOf(address);
      if (families[i] == address.ss_family && (addresses[i] == wildcard || ip == wildcard))
        throw std::invalid_argument(quoted + ": \"" + wildcard + "\" is every " +
                                    (address.ss_family == AF_INET6 ? "IPv6" : "IPv4") +
                                    " address already, so name either it or single addresses");
    }
    addresses.push_back(ip);
    families.push_back(address.ss_family);
    if (comma == std::string_view::npos)
      return addresses;
    text.remove_prefix(comma + 1);
  }
}

bool isBlankText(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Every address of both families, or of IPv4 alone without IPv6 (told to `log`).
std::vector<std::string> everyAddress(const LogSink *log) {
  sockaddr_storage any6{};
  socklen_t length = 0;
  net::addressFromText("::", 0, any6, length);
  if (net::isLocalAddress(any6))
    return {"0.0.0.0", "::"};
  if (log)
    (*log)(kNoIPv6Line);
  return {"0.0.0.0"};
}

void setBindings(TIdHTTPProxyServer &ps, const std::vector<std::string> &addresses) {
  const int port = ps.Bindings().empty() ? ps.DefaultPort() : ps.Bindings()[0].Port;
  ps.Bindings().clear();
  for (const std::string &address : addresses)
    ps.Bindings().push_back(TIdBinding{address, port});
}

// LogView by its --log name; nothing for any other text.
std::optional<LogView> logViewNamed(std::string_view name) {
  if (name == "connections")
    return LogView::Connections;
  if (name == "requests")
    return LogView::Requests;
  if (name == "both")
    return LogView::Both;
  return std::nullopt;
}

void appendNumber(std::string &out, std::int64_t number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

// A whole number of tenths as "12.5".
void appendTenths(std::string &out, std::int64_t tenths) {
  appendNumber(out, tenths / 10);
  out += '.';
  out += static_cast<char>('0' + tenths % 10);
}

void appendSize(std::string &out, std::int64_t bytes) {
  if (bytes < 1000) {
    appendNumber(out, bytes < 0 ? 0 : bytes);
    out += " B";
    return;
  }
  constexpr const char *kUnits[] = {" KB", " MB", " GB", " TB", " PB"};
  std::int64_t tenth = 100; // bytes per tenth of the unit
  for (const char *unit : kUnits) {
    const std::int64_t tenths = (bytes + tenth / 2) / tenth;
    if (tenths < 10000 || unit == kUnits[4]) {
      appendTenths(out, tenths);
      out += unit;
      return;
    }
    tenth *= 1000;
  }
}

void appendDuration(std::string &out, std::chrono::steady_clock::duration duration) {
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms < 1000) {
    appendNumber(out, ms < 0 ? 0 : ms);
    out += " ms";
    return;
  }
  if (const std::int64_t tenths = (ms + 50) / 100; tenths < 600) {
    appendTenths(out, tenths);
    out += " s";
    return;
  }
  const std::int64_t seconds = (ms + 500) / 1000;
  if (seconds < 3600) {
    appendNumber(out, seconds / 60);
    out += " min ";
    appendNumber(out, seconds % 60);
    out += " s";
    return;
  }
  appendNumber(out, seconds / 3600);
  out += " h ";
  appendNumber(out, seconds % 3600 / 60);
  out += " min";
}

// The length of the well-formed UTF-8 sequence that begins `text`, and the character it
// encodes; 0 when there is none (a stray byte, a cut sequence, an overlong form, a surrogate).
std::size_t utf8Sequence(std::string_view text, char32_t &character) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF; // the second byte's range, narrowed for some leads
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  }
  if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high)
    return 0;
  character = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80)
      return 0;
    character = (character << 6) | (byte(i) & 0x3F);
  }
  return length;
}

void appendEscaped(std::string &out, unsigned char byte) {
  constexpr const char *kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// Text from the client as a log line may show it: control bytes as %XX, so that a line stays
// one line and a terminal shows it as it is. Besides the C0 controls and DEL, that is the C1
// controls both as the UTF-8 of U+0080 to U+009F (each byte: "%C2%9B") and as bytes 0x80 to
// 0x9F outside well-formed UTF-8, which terminals of 8-bit character sets act on (0x9B begins
// an escape sequence, as ESC "[" does). Any other well-formed UTF-8 passes.
void appendShown(std::string &out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f)
        appendEscaped(out, byte);
      else
        out += text[i];
      ++i;
      continue;
    }
    char32_t character = 0;
    const std::size_t length = utf8Sequence(text.substr(i), character);
    if (length == 0) {
      if (byte <= 0x9F)
        appendEscaped(out, byte);
      else
        out += text[i];
      ++i;
    } else {
      for (std::size_t k = 0; k < length; ++k) {
        if (character <= 0x9F)
          appendEscaped(out, static_cast<unsigned char>(text[i + k]));
        else
          out += text[i + k];
      }
      i += length;
    }
  }
}

// The URL without its query, which often carries tokens and what people searched for: "?…"
// stands for it. A fragment goes too; it is never sent to an origin. So does a user name and
// password before the host ("http://bob:Hunter2@host/"): up to the authority's last "@".
void appendURL(std::string &out, std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  std::string_view shown = url.substr(0, cut);
  if (const std::size_t scheme = shown.find("://");
      scheme != std::string_view::npos && shown.find('/') > scheme) {
    const std::size_t authority = scheme + 3;
    const std::size_t at = shown.substr(0, shown.find('/', authority)).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      appendShown(out, shown.substr(0, authority));
      shown.remove_prefix(at + 1);
    }
  }
  appendShown(out, shown);
  if (cut != std::string_view::npos && url[cut] == '?')
    out += "?\xE2\x80\xA6"; // U+2026, in UTF-8
}

// The reason of the proxy's own answer as the line shows it: without "Calvoran " before it
// and the full stop after it, starting in lower case; the origin's name, which the URL before
// it shows already, goes with the word that ties it in (" to ", " of ", the brackets around it),
// and "the origin" stands for it where it begins the text.
void appendReason(std::string &out, std::string_view reason, std::string_view origin) {
  std::string text(reason.starts_with("Calvoran ") ? reason.substr(9) : reason);
  while (!text.empty() && text.back() == '.')
    text.pop_back();
  if (!origin.empty()) {
    const std::string name(origin);
    if (text.starts_with(name + ' '))
      text.replace(0, name.size(), "the origin");
    for (const std::string &around : {" to " + name, " of " + name, " (" + name + ')'})
      if (const std::size_t at = text.find(around); at != std::string::npos)
        text.erase(at, around.size());
  }
  if (!text.empty())
    text[0] = LowerAscii(text[0]);
  appendShown(out, text);
}

const char *endText(TIdRequestDone::TEnd end) {
  switch (end) {
  case TIdRequestDone::TEnd::ClientLeft:
    return "the client left";
  case TIdRequestDone::TEnd::ClientTimedOut:
    return "the client timed out";
  case TIdRequestDone::TEnd::OriginFailed:
    return "the origin failed";
  case TIdRequestDone::TEnd::Stopped:
    return "the proxy stopped";
  case TIdRequestDone::TEnd::Complete:
    break;
  }
  return "";
}

void appendSent(std::string &out, const TIdRequestDone &request) {
  if (request.BytesSent < 0)
    return;
  out += " (";
  appendSize(out, request.BytesSent);
  out += " sent)";
}

} // namespace

bool readLogView(const Settings *settings, const std::optional<std::string> &logText, LogView &view,
                 std::string &error) {
  view = LogView::Both;
  std::string storedError;
  if (settings) {
    const std::string stored = settings->readLog();
    if (const std::optional<LogView> named = logViewNamed(stored))
      view = *named;
    else if (!stored.empty())
      storedError =
          "invalid \"log\" value in " + settings->location() + ": \"" + stored +
          "\" is none of connections, requests, both; correct it, or replace it with --log";
  }
  if (!logText) {
    error = storedError;
    return storedError.empty();
  }
  const std::optional<LogView> named = logViewNamed(*logText);
  if (!named) {
    error = "invalid --log value \"" + *logText + "\": use connections, requests or both";
    return false;
  }
  view = *named;
  return true;
}

void applyStoredSettings(TIdHTTPProxyServer &ps) {
  ps.Bindings().assign(1, TIdBinding{"0.0.0.0", 8080});
  ps.TerminateWaitTime = 100;
  ps.ExceptionReply().SetCodeAndText("500", "Unknown Internal Error");
  // Cleared again by the proxy at its first activation, so no client ever reads it.
  ps.Greeting().SetCodeAndText("200", "[Calvoran] Hello!");
  ps.HelpReply().SetCodeAndText("100", "NO HELP IS AVAILABLE");
  ps.MaxConnectionReply().SetCodeAndText("300", "Too many connections. Try again later.");
  ps.ReplyUnknownCommand().SetCodeAndText("400", "UNKNOW COMMAND");
  ps.ReplyTexts().Clear();
}

namespace {

// One text setting: the stored value applied, then the option's in its place when given.
// `apply` parses and applies a text, or throws what it refuses.
template <class Apply>
bool applyText(Settings *settings, const char *name, const char *option, const char *noun,
               const std::optional<std::string> &text, Apply apply, std::string &error) {
  std::string storedError;
  if (settings) {
    try {
      apply(settings->readText(name));
    } catch (const EIdException &e) {
      storedError = std::string("invalid \"") + name + "\" value in " + settings->location() +
                    ": " + e.what() + "; correct it, or replace it with " + option;
    }
  }
  if (!text) {
    error = storedError;
    return storedError.empty();
  }
  try {
    apply(*text);
  } catch (const EIdException &e) {
    error = std::string("invalid ") + option + ' ' + noun + ": " + e.what();
    return false;
  }
  return true;
}

} // namespace

bool applyAllowedClients(TIdHTTPProxyServer &ps, Settings *settings,
                         const std::optional<std::string> &allowText, std::string &error) {
  return applyText(
      settings, "allow", "--allow", "list", allowText,
      [&](const std::string &text) { ps.SetAllowedClients(TAccessList::Parse(text)); }, error);
}

bool applyListenAddresses(TIdHTTPProxyServer &ps, Settings *settings,
                          const std::optional<std::string> &listenText, std::string &error,
                          const LogSink &log) {
  std::optional<std::vector<std::string>> stored;
  std::string storedError;
  if (settings) {
    const std::string text = settings->readListen();
    try {
      if (!isBlankText(text))
        stored = parseListen(text);
    } catch (const std::invalid_argument &e) {
      storedError = "invalid \"listen\" value in " + settings->location() + ": " + e.what() +
                    "; correct it, or replace it with --listen";
    }
  }
  std::optional<std::vector<std::string>> chosen = stored;
  if (listenText) {
    try {
      chosen = isBlankText(*listenText) ? std::nullopt : std::optional(parseListen(*listenText));
    } catch (const std::invalid_argument &e) {
      error = std::string("invalid --listen list: ") + e.what();
      setBindings(ps, stored ? *stored : everyAddress(nullptr));
      return false;
    }
  } else if (!storedError.empty()) {
    error = storedError;
    setBindings(ps, everyAddress(nullptr));
    return false;
  }
  setBindings(ps, chosen ? *chosen : everyAddress(&log));
  return true;
}

bool applyParentProxy(TIdHTTPProxyServer &ps, Settings *settings,
                      const std::optional<std::string> &upstreamText,
                      const std::optional<std::string> &noUpstreamText, std::string &error) {
  return applyText(
             settings, "upstream", "--upstream", "URL", upstreamText,
             [&](const std::string &text) { ps.Upstream = TUpstream::Parse(text); }, error) &&
         applyText(
             settings, "no-upstream", "--no-upstream", "list", noUpstreamText,
             [&](const std::string &text) { ps.NoUpstream = TNoUpstreamList::Parse(text); }, error);
}

bool applyStartOptions(TIdHTTPProxyServer &ps, Settings *settings, const StartOptions &options,
                       LogView &view, std::string &error, const LogSink &log) {
  if (readLogView(settings, options.log, view, error) &&
      applyAllowedClients(ps, settings, options.allow, error) &&
      applyListenAddresses(ps, settings, options.listen, error, log) &&
      applyParentProxy(ps, settings, options.upstream, options.noUpstream, error)) {
    if (settings) {
      const std::pair<const char *, const std::optional<std::string> &> given[] = {
          {"log", options.log},
          {"allow", options.allow},
          {"listen", options.listen},
          {"upstream", options.upstream},
          {"no-upstream", options.noUpstream}};
      for (const auto &[name, text] : given)
        if (text)
          settings->writeText(name, *text);
    }
    return true;
  }
  // The error told is the first one; what is stored stands until Save.
  std::string ignored;
  readLogView(settings, std::nullopt, view, ignored);
  applyAllowedClients(ps, settings, std::nullopt, ignored);
  applyListenAddresses(ps, settings, std::nullopt, ignored, [](const std::string &) {});
  applyParentProxy(ps, settings, std::nullopt, std::nullopt, ignored);
  return false;
}

std::optional<int> portFromText(std::string_view text, std::string &why) {
  constexpr const char *kRule = " (digits only, 1 to 65535)";
  if (text.empty()) {
    why = std::string("the field is empty") + kRule;
    return std::nullopt;
  }
  std::string shown;
  appendShown(shown, text);
  if (text.find_first_not_of("0123456789") != std::string_view::npos) {
    why = "\"" + shown + "\" is not a number" + kRule;
    return std::nullopt;
  }
  int port = 0;
  for (const char digit : text) {
    port = port * 10 + (digit - '0');
    if (port > 65535)
      break;
  }
  if (port < 1 || port > 65535) {
    why = shown + " is outside 1 to 65535";
    return std::nullopt;
  }
  return port;
}

std::string listeningText(const std::vector<TIdBinding> &bindings) {
  std::string text;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (i > 0)
      text += i + 1 == bindings.size() ? " and " : ", ";
    text += net::endpointText(bindings[i].IP, bindings[i].Port);
  }
  return text;
}

std::string listeningLine(const std::vector<TIdBinding> &bindings) {
  return kListeningPrefix + listeningText(bindings);
}

void saveAndStart(TIdHTTPProxyServer &ps, Settings *settings, std::string_view portText,
                  const LogSink &log) {
  try {
    // No trimming: a space is a typing mistake the user should see refused.
    std::string why;
    const std::optional<int> port = portFromText(portText, why);
    if (!port) {
      std::string line = std::string(kInvalidPortLine) + ": " + why;
      if (ps.Active() && !ps.Bindings().empty())
        line += "; still listening on port " + std::to_string(ps.Bindings()[0].Port);
      log(line);
      return;
    }
    if (ps.Active()) {
      bool same = !ps.Bindings().empty();
      for (const TIdBinding &binding : ps.Bindings())
        same = same && binding.Port == *port;
      if (same) {
        if (settings)
          settings->writePort(*port);
        log(kUnchangedPortPrefix + listeningText(ps.Bindings()));
        return;
      }
      ps.SetActive(false);
      log(kStoppedLine);
    }
    if (ps.Bindings().empty())
      ps.AddBinding();
    for (TIdBinding &binding : ps.Bindings())
      binding.Port = *port;
    // Before the activation, so a port that cannot be bound is still the one used next time.
    if (settings)
      settings->writePort(*port);
    ps.SetActive(true);
    log(kStartedLine);
    log(listeningLine(ps.Bindings()));
    if (ps.Upstream.kind() != TUpstream::Kind::None)
      log(kParentProxyPrefix + ps.Upstream.Name());
  } catch (const std::exception &e) {
    log(std::string(kErrorPrefix) + e.what());
  }
}

std::string droppedLine(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " log line dropped" : " log lines dropped");
}

std::string requestFromLine(const TIdContext &context) {
  return "Request from: " + peerText(context);
}

std::string disconnectedLine(const TIdContext &context) {
  return "Disconnected: " + peerText(context);
}

std::string refusedLine(const TIdContext &context) { return "Refused: " + peerText(context); }

std::string requestDoneLine(const TIdRequestDone &request) {
  std::string line;
  line.reserve(96 + request.URL.size());
  appendShown(line, request.Method);
  line += ' ';
  appendURL(line, request.URL);
  if (!request.Reason.empty()) {
    line += ' ';
    appendNumber(line, request.Status);
    line += ' ';
    appendReason(line, request.Reason, request.Origin);
    return line;
  }
  if (request.Status == 0) {
    line += " no answer after ";
    appendDuration(line, request.Duration);
    appendSent(line, request);
    line += ": ";
    line += endText(request.End);
    return line;
  }
  // A CONNECT's 200 goes without saying; an upgrade's 101 does not.
  if (!request.Tunnelled || request.Method != "CONNECT") {
    line += ' ';
    appendNumber(line, request.Status);
  }
  line += ' ';
  if (request.Tunnelled) {
    appendSize(line, request.Traffic.fromOrigin);
    line += " in, ";
    appendSize(line, request.Traffic.fromClient);
    line += " out, ";
    appendDuration(line, request.Duration);
  } else {
    appendSize(line, request.BodyBytes);
    line += ' ';
    appendDuration(line, request.Duration);
    appendSent(line, request);
  }
  if (request.End != TIdRequestDone::TEnd::Complete) {
    line += ", cut short: ";
    line += endText(request.End);
  }
  return line;
}

std::string sizeText(std::int64_t bytes) {
  std::string text;
  appendSize(text, bytes);
  return text;
}

std::string durationText(std::chrono::steady_clock::duration duration) {
  std::string text;
  appendDuration(text, duration);
  return text;
}
