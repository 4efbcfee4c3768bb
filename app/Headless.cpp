#include "app/Headless.h"

#include "app/Desktop.h"
#include "app/HeadlessLog.h"
#include "app/Options.h"
#include "app/Platform.h"
#include "app/ProxyControl.h"
#include "app/Settings.h"
#include "net/IdContext.h"
#include "proxy/IdHTTPProxyServer.h"

#include <cstdio>

int runHeadless(Settings &settings, const std::optional<std::string> &portText,
                const StartOptions &options) {
  // Before the proxy starts its threads.
  StopRequest stop;

  // Declared before the proxy, so it outlives every connection thread; as it goes, it tells how
  // many lines it dropped at the end.
  HeadlessLog log;
  TIdHTTPProxyServer ps;
  applyStoredSettings(ps);
  std::string error;
  const LogSink write = [&log](const std::string &line) { log.write(line); };
  LogView view = LogView::Both;
  if (!applyStartOptions(ps, &settings, options, view, error, write)) {
    std::fprintf(stderr, "calvoran: %s\n", error.c_str());
    return 1;
  }
  if (showsConnections(view)) {
    ps.OnConnect = [&log](TIdContext &context) { log.write(requestFromLine(context)); };
    ps.OnDisconnect = [&log](TIdContext &context) { log.write(disconnectedLine(context)); };
  }
  if (showsRequests(view))
    ps.OnRequestDone = [&log](TIdContext &, const TIdRequestDone &request) {
      log.write(requestDoneLine(request));
    };
  ps.OnRefused = [&log](TIdContext &context) { log.write(refusedLine(context)); };

  std::string text = kDefaultPortText;
  if (const std::optional<int> port = settings.readPort()) {
    text = std::to_string(*port);
    ps.Bindings()[0].Port = *port;
  }
  if (portText)
    text = *portText;
  saveAndStart(ps, &settings, text, write);
  settings.sync();
  if (!ps.Active())
    return 1;
  followSystemProxyChoice(settings, ps.Active(), ps.Bindings()[0].Port, write);

  stop.wait();
  // Before the proxy stops: programs go back to their own way out while it still answers.
  restoreSystemProxy();
  try {
    ps.SetActive(false);
  } catch (...) {
    // Exiting either way.
  }
  settings.sync();
  return 0;
}
