#include "app/Headless.h"

#include "app/ProxyControl.h"
#include "app/Settings.h"
#include "net/IdContext.h"
#include "proxy/IdHTTPProxyServer.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>

namespace {

// Whole lines from any thread, each flushed as it is written, so a reader of the pipe sees
// every line when it happens.
class StdoutLog {
public:
  void write(const std::string &line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

private:
  std::mutex mutex_;
};

} // namespace

int runHeadless(Settings &settings, const std::optional<std::string> &portText) {
  // Blocked before the proxy starts its threads, which inherit the mask: the signals wait for
  // sigwait below instead of landing on some connection thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A reader that went away must not end the proxy: its lines are just lost.
  std::signal(SIGPIPE, SIG_IGN);

  StdoutLog log;
  TIdHTTPProxyServer ps;
  applyStoredSettings(ps);
  ps.OnConnect = [&log](TIdContext &context) { log.write(requestFromLine(context)); };
  ps.OnDisconnect = [&log](TIdContext &context) { log.write(disconnectedLine(context)); };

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

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  try {
    ps.SetActive(false);
  } catch (...) {
    // Exiting either way.
  }
  settings.sync();
  return 0;
}
