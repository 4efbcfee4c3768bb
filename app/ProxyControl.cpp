#include "app/ProxyControl.h"

#include "app/Settings.h"
#include "net/IdContext.h"
#include "net/Socket.h"
#include "proxy/AccessList.h"
#include "proxy/IdHTTPProxyServer.h"
#include "text/IdGlobal.h"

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

} // namespace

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

bool applyAllowedClients(TIdHTTPProxyServer &ps, Settings *settings,
                         const std::optional<std::string> &allowText, std::string &error) {
  std::string storedError;
  if (settings) {
    try {
      ps.SetAllowedClients(TAccessList::Parse(settings->readAllow()));
    } catch (const EIdAccessListError &e) {
      storedError = "invalid \"allow\" value in " + settings->location() + ": " + e.what() +
                    "; correct it, or replace it with --allow";
    }
  }
  if (!allowText) {
    error = storedError;
    return storedError.empty();
  }
  try {
    ps.SetAllowedClients(TAccessList::Parse(*allowText));
  } catch (const EIdAccessListError &e) {
    error = std::string("invalid --allow list: ") + e.what();
    return false;
  }
  if (settings)
    settings->writeAllow(*allowText);
  return true;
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
  if (listenText && settings)
    settings->writeListen(*listenText);
  return true;
}

void saveAndStart(TIdHTTPProxyServer &ps, Settings *settings, std::string_view portText,
                  const LogSink &log) {
  try {
    // No trimming: a trailing space is a typing mistake the user should see refused.
    const int port = StrToIntDef(portText, -1);
    if (port < 0) {
      log(kInvalidPortLine);
      return;
    }
    if (ps.Active()) {
      ps.SetActive(false);
      log(kStoppedLine);
    }
    if (ps.Bindings().empty())
      ps.AddBinding();
    for (TIdBinding &binding : ps.Bindings())
      binding.Port = port;
    // Before the activation, so a port that cannot be bound is still the one used next time.
    if (settings)
      settings->writePort(port);
    ps.SetActive(true);
    log(kStartedLine);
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
