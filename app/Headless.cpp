#include "app/Headless.h"

#include "app/HeadlessLog.h"
#include "app/Platform.h"
#include "app/ProxyControl.h"
#include "app/Settings.h"
#include "net/IdContext.h"
#include "proxy/IdHTTPProxyServer.h"

#include <cstdio>

int runHeadless(Settings &settings, const std::optional<std::string> &portText,
                const std::optional<std::string> &allowText, const RouteOptions &route) {
  // Before the proxy starts its threads.
  StopRequest stop;

  // Declared before the proxy, so it outlives every connection thread; as it goes, it tells how
  // many lines it dropped at the end.
  HeadlessLog log;
  TIdHTTPProxyServer ps;
  applyStoredSettings(ps);
  std::string error;
  if (!applyAllowedClients(ps, &settings, allowText, error) ||
      !applyParentProxy(ps, &settings, route, error)) {
    std::fprintf(stderr, "calvoran: %s\n", error.c_str());
    return 1;
  }
  ps.OnConnect = [&log](TIdContext &context) { log.write(requestFromLine(context)); };
  ps.OnDisconnect = [&log](TIdContext &context) { log.write(disconnectedLine(context)); };
  ps.OnRefused = [&log](TIdContext &context) { log.write(refusedLine(context)); };

  std::string text = kDefaultPortText;
  if (const std::optional<int> port = settings.readPort()) {
    text = std::to_string(*port);
    ps.Bindings()[0].Port = *port;
  }
  if (portText)
    text = *portText;
  saveAndStart(ps, &settings, text, [&log](const std::string &line) { log.write(line); });
  settings.sync();
  if (!ps.Active())
    return 1;

  stop.wait();
  try {
    ps.SetActive(false);
  } catch (...) {
    // Exiting either way.
  }
  settings.sync();
  return 0;
}
