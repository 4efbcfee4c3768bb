// Linux's splice(): bytes move between sockets through a pipe, never through user memory.
#include "net/Splice.h"

#include "net/IdException.h"
#include "net/Poll.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace net {

namespace {
// A larger pipe means fewer calls per megabyte; the kernel may refuse it, and 64 KiB remains.
constexpr int kPipeSize = 1 << 20;
} // namespace

SplicePipe::SplicePipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  // F_SETPIPE_SZ returns the size the kernel granted; if it refuses, the current size is read
  // instead, and 65536 is assumed if that also fails.
  int size = ::fcntl(write_.fd(), F_SETPIPE_SZ, kPipeSize);
  if (size < 0)
    size = ::fcntl(write_.fd(), F_GETPIPE_SZ);
  capacity_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
}

// Returns the bytes moved into the pipe, 0 at the end of the input stream, or -1 when nothing can
// be read yet.
long SplicePipe::fill(int from, std::size_t limit) {
  for (;;) {
    // Never asks for more than the pipe's free room, so the pipe is not asked to take more than it
    // holds.
    ssize_t n = ::splice(from, nullptr, write_.fd(), nullptr, std::min(limit, capacity_ - inPipe_),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      inPipe_ += static_cast<std::size_t>(n);
      return n;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return -1;
    throw EIdSocketError(errno);
  }
}

// Returns only once the pipe is empty.
void SplicePipe::drain(int to, const StopSignal *stop, int sendIdleMs) {
  while (inPipe_ > 0) {
    ssize_t n =
        ::splice(read_.fd(), nullptr, to, nullptr, inPipe_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      inPipe_ -= static_cast<std::size_t>(n);
      delivered_ += n;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw EIdSocketError(errno);
    // A zero return or EAGAIN lands here, waiting for the target to become writable; sendIdleMs
    // without progress throws EIdWriteTimeout.
    if (!waitFor(to, kWritable, sendIdleMs, stop))
      throw EIdWriteTimeout();
  }
}

std::int64_t SplicePipe::Forward(int from, int to, std::int64_t count, const StopSignal *stop,
                                 int sendIdleMs, PeerWatch *watch) {
  std::int64_t moved = 0;
  // A negative count forwards until the input ends; otherwise limit is what remains, e.g. count
  // 100 with 40 moved gives 60.
  while (count < 0 || moved < count) {
    std::size_t limit = count < 0 ? capacity_ : static_cast<std::size_t>(count - moved);
    long n = fill(from, limit);
    if (n == 0)
      break;
    if (n < 0) {
      if (watch)
        waitFor(from, kReadable, -1, stop, *watch);
      else
        waitFor(from, kReadable, -1, stop);
      continue;
    }
    moved += n;
    // Draining after every fill leaves the pipe empty, so each fill has the whole capacity.
    drain(to, stop, sendIdleMs);
  }
  return moved;
}

} // namespace net
