#include "app/Headless.h"

#include "app/Desktop.h"
#include "app/HeadlessLog.h"
#include "app/Options.h"
#include "app/Platform.h"
#include "app/ProxyControl.h"
#include "app/Settings.h"
#include "net/IdContext.h"
#include "proxy/IdHTTPProxyServer.h"

#include <atomic>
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
  // The connection threads' lines wait until the start's own lines are written, so that the
  // listening line follows "Calvoran Started" even when a client comes at once (the window
  // gets this from its queue). Set once, right after the start, whatever became of it.
  std::atomic<bool> startTold{false};
  const LogSink threadWrite = [&log, &startTold](const std::string &line) {
    startTold.wait(false);
    log.write(line);
  };
  if (showsConnections(view)) {
    ps.OnConnect = [&threadWrite](TIdContext &context) { threadWrite(requestFromLine(context)); };
    ps.OnDisconnect = [&threadWrite](TIdContext &context) {
      threadWrite(disconnectedLine(context));
    };
  }
  if (showsRequests(view))
    ps.OnRequestDone = [&threadWrite](TIdContext &, const TIdRequestDone &request) {
      threadWrite(requestDoneLine(request));
    };
  ps.OnRefused = [&threadWrite](TIdContext &context) { threadWrite(refusedLine(context)); };

  std::string text = kDefaultPortText;
  if (const std::optional<int> port = settings.readPort()) {
    text = std::to_string(*port);
    ps.Bindings()[0].Port = *port;
  }
  if (portText)
    text = *portText;
  saveAndStart(ps, &settings, text, write);
  startTold = true;
  startTold.notify_all();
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
