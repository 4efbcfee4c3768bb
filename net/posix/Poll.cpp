// The wait over several sockets on POSIX systems: poll(), with POLLRDHUP for the peer's FIN.
#include "net/Poll.h"

#include "net/IdException.h"
#include "net/Socket.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace net {

namespace {

// kFailed is never requested, since poll reports POLLERR, POLLHUP and POLLNVAL whether asked or
// not.
short toPoll(short want) {
  short events = 0;
  if (want & kReadable)
    events |= POLLIN;
  if (want & kWritable)
    events |= POLLOUT;
  if (want & kPeerClosed)
    events |= POLLRDHUP;
  return events;
}

short fromPoll(short revents) {
  short got = 0;
  if (revents & POLLIN)
    got |= kReadable;
  if (revents & POLLOUT)
    got |= kWritable;
  if (revents & POLLRDHUP)
    got |= kPeerClosed;
  if (revents & (POLLERR | POLLHUP | POLLNVAL))
    got |= kFailed;
  return got;
}

} // namespace

int pollSockets(PollEntry *entries, std::size_t count, int timeoutMs, const StopSignal *stop) {
  // Up to four entries plus the stop slot fit on the stack; a fifth entry moves all of them into a
  // vector.
  constexpr std::size_t kOnStack = 4;
  pollfd small[kOnStack + 1];
  std::vector<pollfd> large;
  pollfd *fds = small;
  if (count + 1 > kOnStack + 1) {
    large.resize(count + 1);
    fds = large.data();
  }
  for (std::size_t i = 0; i < count; ++i)
    fds[i] = {entries[i].fd, toPoll(entries[i].want), 0};
  // The last slot watches the stop signal; with no signal its fd is -1, which poll ignores.
  fds[count] = {stop ? stop->fd() : -1, POLLIN, 0};
  for (;;) {
    // Checked on each pass, so a signal that fired earlier, or during an interrupted poll, throws
    // without waiting.
    if (stop && stop->Signalled())
      throw EIdStopped();
    int n = ::poll(fds, count + 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw EIdSocketError(errno);
    }
    // A fired stop signal wins over entries that are ready at the same time.
    if (fds[count].revents)
      throw EIdStopped();
    int ready = 0;
    for (std::size_t i = 0; i < count; ++i) {
      entries[i].got = fromPoll(fds[i].revents);
      ready += entries[i].got != 0;
    }
    return ready;
  }
}

long receiveNow(int fd, char *into, std::size_t size, int &error) {
  error = 0;
  for (;;) {
    ssize_t n = ::recv(fd, into, size, MSG_DONTWAIT);
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    // EAGAIN leaves error at 0, which tells "nothing now" apart from a failure.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      error = errno;
    return -1;
  }
}

long sendNow(int fd, const char *data, std::size_t size, int &error) {
  error = 0;
  for (;;) {
    // MSG_NOSIGNAL turns a send to a peer that has gone into an EPIPE error rather than a SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return 0;
    error = errno;
    return -1;
  }
}

void shutdownSending(int fd) { ::shutdown(fd, SHUT_WR); }

int pendingError(int fd) {
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0 || err == 0)
    err = ECONNRESET; // reported as hung up without an error: gone all the same
  return err;
}

} // namespace net
