// Windows has no splice() and no pipe that sockets can move bytes through: the pipe is never
// valid, and its users copy through memory instead.
#include "net/Splice.h"

#include "net/IdException.h"

namespace net {

SplicePipe::SplicePipe() = default;

long SplicePipe::fill(int, std::size_t) { return 0; }

void SplicePipe::drain(int, const StopSignal *, int) {}

std::int64_t SplicePipe::Forward(int, int, std::int64_t, const StopSignal *, int, PeerWatch *) {
  throw EIdException("No zero-copy forwarding on this system.");
}

} // namespace net
