#include "app/ProxyControl.h"

#include "app/Settings.h"
#include "net/IdContext.h"
#include "proxy/AccessList.h"
#include "proxy/IdHTTPProxyServer.h"
#include "proxy/Upstream.h"
#include "text/IdGlobal.h"

#include <exception>

namespace {

std::string peerText(const TIdContext &context) {
  const TIdSocketHandle &binding = context.Binding();
  return binding.PeerIP + ":" + std::to_string(binding.PeerPort);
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

namespace {

// One text setting: the stored value applied, then the option's in its place when given; an
// accepted option is stored. `apply` parses and applies a text, or throws what it refuses.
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
  if (settings)
    settings->writeText(name, *text);
  return true;
}

} // namespace

bool applyAllowedClients(TIdHTTPProxyServer &ps, Settings *settings,
                         const std::optional<std::string> &allowText, std::string &error) {
  return applyText(
      settings, "allow", "--allow", "list", allowText,
      [&](const std::string &text) { ps.SetAllowedClients(TAccessList::Parse(text)); }, error);
}

bool applyParentProxy(TIdHTTPProxyServer &ps, Settings *settings, const RouteOptions &options,
                      std::string &error) {
  return applyText(
             settings, "upstream", "--upstream", "URL", options.upstream,
             [&](const std::string &text) { ps.Upstream = TUpstream::Parse(text); }, error) &&
         applyText(
             settings, "no-upstream", "--no-upstream", "list", options.noUpstream,
             [&](const std::string &text) { ps.NoUpstream = TNoUpstreamList::Parse(text); }, error);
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
    ps.Bindings()[0].Port = port;
    // Before the activation, so a port that cannot be bound is still the one used next time.
    if (settings)
      settings->writePort(port);
    ps.SetActive(true);
    log(kStartedLine);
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
