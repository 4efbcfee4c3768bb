#pragma once
// Zero-copy forwarding between two sockets through a pipe (Linux splice): bulk bytes go from one
// socket to the other without passing through user memory. Used by one thread at a time.
#include "net/Socket.h"

#include <cstdint>

namespace net {

class SplicePipe {
public:
  // An unusable pipe (no descriptors left) reports !valid(); callers then copy instead.
  SplicePipe();
  bool valid() const { return read_.valid(); }

  // Moves bytes from `from` to `to` until `count` bytes have gone (-1: until `from` closes).
  // Waits for either side as needed; the stop signal ends a wait with EIdStopped, and `to`
  // taking nothing for sendIdleMs (-1: no limit) ends it with EIdWriteTimeout. Each wait for
  // `from` also watches `watch`, when given (EIdPeerLeft). Returns the number of bytes moved,
  // less than count when `from` closed first.
  std::int64_t Forward(int from, int to, std::int64_t count, const StopSignal *stop,
                       int sendIdleMs = -1, PeerWatch *watch = nullptr);
  // Bytes that have reached `to` so far, for a Forward that failed midway too.
  std::int64_t Delivered() const { return delivered_; }

private:
  // Takes at most `limit` bytes into the pipe: the count, 0 at the peer's close, -1 when none
  // are there now.
  long fill(int from, std::size_t limit);
  void drain(int to, const StopSignal *stop, int sendIdleMs);

  Socket read_, write_;
  std::size_t inPipe_ = 0;
  std::size_t capacity_ = 0;
  std::int64_t delivered_ = 0;
};

} // namespace net
