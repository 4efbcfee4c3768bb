// The wait over several sockets on Windows: WSAPoll. What it lacks, and what stands in for it:
// - no POLLRDHUP: WSAPoll reports POLLHUP, whatever was asked, once the peer's FIN is the next
//   thing to read, and that is kPeerClosed. A FIN behind unread bytes is seen only once they
//   are read (Linux sees it at once);
// - POLLHUP is reported on every call while it holds, so a socket whose FIN the caller does not
//   wait for would end every wait at once: such a socket is left out of the wait for short
//   slices, then looked at again, so that the wait never spins;
// - negative or unused entries are not skipped by WSAPoll: only the valid ones are passed;
// - no MSG_DONTWAIT or MSG_NOSIGNAL: sockets are non-blocking, and there is no SIGPIPE;
// - a shutdown of a socket does not wake a WSAPoll on it in another thread (Linux's does): the
//   stop signal, which every wait of a server's threads also watches, is what wakes them.
#include "net/Poll.h"

#include "net/IdException.h"
#include "net/Platform.h"
#include "net/Socket.h"
#include "net/windows/Winsock.h"

#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

namespace net {

namespace {

using net::windows::handleOf;

// How long a socket whose unasked-for POLLHUP holds stays out of the wait before it is looked
// at again.
constexpr int kQuietSliceMs = 50;

short toPoll(short want) {
  short events = 0;
  if (want & kReadable)
    events |= POLLRDNORM;
  if (want & kWritable)
    events |= POLLWRNORM;
  return events;
}

} // namespace

int pollSockets(PollEntry *entries, std::size_t count, int timeoutMs, const StopSignal *stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  std::vector<WSAPOLLFD> fds;
  std::vector<std::size_t> index; // entry of each fds[i]
  std::vector<bool> quiet(count, false);
  for (;;) {
    if (stop && stop->Signalled())
      throw EIdStopped();
    fds.clear();
    index.clear();
    bool anyQuiet = false;
    for (std::size_t i = 0; i < count; ++i) {
      entries[i].got = 0;
      if (entries[i].fd < 0)
        continue;
      if (quiet[i]) {
        anyQuiet = true;
        continue;
      }
      fds.push_back({handleOf(entries[i].fd), toPoll(entries[i].want), 0});
      index.push_back(i);
    }
    if (stop)
      fds.push_back({handleOf(stop->fd()), POLLRDNORM, 0});
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    if (anyQuiet)
      wait = wait < 0 ? kQuietSliceMs : std::min(wait, kQuietSliceMs);
    int n = 0;
    if (fds.empty())
      ::Sleep(static_cast<DWORD>(wait < 0 ? INFINITE : wait)); // nothing to watch
    else
      n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait);
    if (n < 0)
      throw EIdSocketError(::WSAGetLastError());
    if (stop && fds.back().revents)
      throw EIdStopped();
    int ready = 0;
    std::fill(quiet.begin(), quiet.end(), false);
    for (std::size_t k = 0; k < index.size(); ++k) {
      PollEntry &entry = entries[index[k]];
      short revents = fds[k].revents;
      short got = 0;
      if (revents & POLLRDNORM)
        got |= kReadable;
      if (revents & POLLWRNORM)
        got |= kWritable;
      if (revents & (POLLERR | POLLNVAL))
        got |= kFailed;
      if (revents & POLLHUP) {
        if (entry.want & kReadable)
          got |= kReadable; // the receive finds the close, or the failure
        if (entry.want & kPeerClosed)
          got |= kPeerClosed;
        if (!(entry.want & (kReadable | kPeerClosed)) && !(got & (kWritable | kFailed)))
          quiet[index[k]] = true;
      }
      entry.got = got;
      ready += got != 0;
    }
    if (ready > 0)
      return ready;
    if (timeoutMs >= 0 && Clock::now() >= deadline)
      return 0;
  }
}

long receiveNow(int fd, char *into, std::size_t size, int &error) {
  error = 0;
  int n = ::recv(handleOf(fd), into, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n > 0)
    return n;
  if (n == 0) {
    // Some Winsock layers (Wine's) return 0 after a reset as after a FIN; their poll still
    // flags the reset, which must not pass for the end of the stream (a body cut short).
    WSAPOLLFD state{handleOf(fd), 0, 0};
    if (::WSAPoll(&state, 1, 0) > 0 && (state.revents & POLLERR)) {
      error = WSAECONNRESET;
      return -1;
    }
    return 0;
  }
  int err = ::WSAGetLastError();
  if (err != WSAEWOULDBLOCK)
    error = err;
  return -1;
}

long sendNow(int fd, const char *data, std::size_t size, int &error) {
  error = 0;
  int n = ::send(handleOf(fd), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n >= 0)
    return n;
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK)
    return 0;
  error = err;
  return -1;
}

void shutdownSending(int fd) { ::shutdown(handleOf(fd), SD_SEND); }

int pendingError(int fd) {
  int err = socketError(fd);
  return err != 0 ? err : WSAECONNRESET; // reported as hung up without an error: gone all the same
}

} // namespace net
