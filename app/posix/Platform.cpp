// The program on POSIX: glibc's allocator tuned for the proxy's bodies, and the stop signals
// taken by sigwait on the main thread.
#include "app/Platform.h"

#include <csignal>
#include <malloc.h>
#include <pthread.h>

const char *const kStopHelp =
    "SIGINT or SIGTERM stops the proxy (exit status 0; 1 when it could not start).";
const char *const kSettingsHelp = "~/.config/Calvoran.conf";

void tuneProcess() {
  // Request and response bodies of a few hundred KiB come and go with every request. With the
  // threshold fixed, their memory goes back to the system when they are freed; left dynamic,
  // glibc raises it after the first such free and keeps later bodies in its heaps for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

} // namespace

StopRequest::StopRequest() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader of standard output that went away must not end the proxy: its lines are just lost.
  std::signal(SIGPIPE, SIG_IGN);
}

void StopRequest::wait() {
  const sigset_t set = stopSignals();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
}
