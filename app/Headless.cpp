#include "app/Headless.h"

#include "app/ProxyControl.h"
#include "app/Settings.h"
#include "net/IdContext.h"
#include "proxy/IdHTTPProxyServer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Whole lines from any thread, in the order they come, each written as it happens (one line, one
// write() under the lock), so a reader of the pipe sees every line at once. No connection thread
// ever waits for the reader: a line that the output cannot take now (a pipe that nobody reads, a
// paused pager) is dropped and counted, and the count goes out ("N log lines dropped") before the
// next line that can be written. The output itself stays blocking, since its open file
// description is shared with other programs (a terminal, the shell's pipe) that would see the
// change; instead, a write is made only when poll() says the output can take it: a pipe that
// polls writable has a free page, and takes a write of up to PIPE_BUF bytes whole and at once.
class StdoutLog {
public:
  StdoutLog() {
    struct stat status {};
    // A file or /dev/null always takes what comes; the poll would only cost a system call.
    if (::fstat(STDOUT_FILENO, &status) == 0)
      alwaysReady_ =
          S_ISREG(status.st_mode) || (S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3));
  }
  ~StdoutLog() {
    std::lock_guard lock(mutex_);
    if (dropped_ > 0)
      put(std::string());
  }

  // Thread safe; never waits for the output's reader (only for another thread's write() of a
  // line, which does not wait for it either).
  void write(const std::string &line) {
    std::lock_guard lock(mutex_);
    put(line + '\n');
  }

private:
  // Writes the pending count and `text` (possibly empty), or drops and counts it.
  void put(const std::string &text) {
    std::string out;
    if (brokenLine_)
      out += '\n';
    if (dropped_ > 0)
      out += std::to_string(dropped_) +
             (dropped_ == 1 ? " log line dropped\n" : " log lines dropped\n");
    const std::size_t countEnd = out.size();
    if (out.empty() && text.empty())
      return;
    out += text;
    std::size_t done = 0;
    while (done < out.size()) {
      if (!ready())
        break;
      const std::size_t piece = std::min<std::size_t>(out.size() - done, PIPE_BUF);
      const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, piece);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break; // a reader that went away: lines are lost from here on, and counted
      done += static_cast<std::size_t>(n);
    }
    if (done > 0)
      brokenLine_ = out[done - 1] != '\n'; // the next output starts on a line of its own
    if (done >= countEnd)
      dropped_ = 0; // told
    if (done < out.size() && !text.empty())
      ++dropped_;
  }

  bool ready() const {
    if (alwaysReady_)
      return true;
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    int n = 0;
    do {
      n = ::poll(&output, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1 && (output.revents & POLLOUT) != 0;
  }

  std::mutex mutex_;
  bool alwaysReady_ = false;
  std::uint64_t dropped_ = 0;
  bool brokenLine_ = false;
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

  // Declared before the proxy, so it outlives every connection thread; as it goes, it tells how
  // many lines it dropped at the end.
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
