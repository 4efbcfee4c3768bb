#include "app/Headless.h"

#include "app/ProxyControl.h"
#include "app/Settings.h"
#include "net/IdContext.h"
#include "proxy/IdHTTPProxyServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {

// Whole lines from any thread, each written with one system call as it happens, so a reader of
// the pipe sees every line at once. One write() of a line is never interleaved with another's,
// so no lock is needed and no connection thread waits for another's output.
class StdoutLog {
public:
  void write(const std::string &line) {
    std::string out = line + '\n';
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return; // a reader that went away loses the line, nothing more
      done += static_cast<std::size_t>(n);
    }
  }
};

} // namespace

int runHeadless(Settings &settings, const std::optional<std::string> &portText,
                const std::optional<std::string> &allowText) {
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
  std::string error;
  if (!applyAllowedClients(ps, &settings, allowText, error)) {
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
