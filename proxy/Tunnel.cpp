#include "proxy/Tunnel.h"

#include "net/IdException.h"
#include "net/IdIOHandlerStack.h"
#include "net/Splice.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>

namespace {

constexpr std::size_t kChunk = TIdIOHandlerStack::kBufferSize;
constexpr int kReceivesPerWake = 8;
constexpr auto kSpinAfterTraffic = std::chrono::microseconds(300);

} // namespace

void Tunnel(TIdIOHandlerStack &client, TIdIOHandlerStack &origin) {
  // Either side may still be sending when the other ends the tunnel.
  client.PeerMaySendAtClose = origin.PeerMaySendAtClose = true;
  // Bytes the client sent together with its header block go first.
  if (client.InputBufferSize() > 0) {
    origin.Write(client.Buffered());
    client.Consume(client.InputBufferSize());
  }
  client.ReleaseBuffer(); // an idle tunnel holds no buffer of its own
  const net::StopSignal *stop = client.Stop().get();
  char buffer[kChunk];
  pollfd fds[3] = {
      {client.Fd(), POLLIN, 0}, {origin.Fd(), POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  TIdIOHandlerStack *to[2] = {&origin, &client};
  std::optional<net::SplicePipe> pipes[2];
  auto lastActivity = std::chrono::steady_clock::now();
  for (;;) {
    // Right after traffic, the answer usually follows within microseconds: look for it
    // without sleeping for a short while, since waking a sleeping thread costs more than the
    // whole exchange on an idle machine. Then sleep until something comes.
    int ready = ::poll(fds, stop ? 3 : 2, 0);
    while (ready == 0 && std::chrono::steady_clock::now() - lastActivity < kSpinAfterTraffic)
      ready = ::poll(fds, stop ? 3 : 2, 0);
    if (ready == 0)
      ready = ::poll(fds, stop ? 3 : 2, -1);
    lastActivity = std::chrono::steady_clock::now();
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      throw EIdSocketError(errno);
    }
    if (stop && (fds[2].revents & POLLIN))
      throw EIdStopped();
    for (int side = 0; side < 2; ++side) {
      if (!fds[side].revents)
        continue;
      if (pipes[side]) {
        if (!pipes[side]->ForwardAvailable(fds[side].fd, to[side]->Fd(), stop))
          return;
        continue;
      }
      // A few receives per wake-up carry a bulk stream with fewer polls; the bound keeps the
      // other direction from waiting behind it.
      for (int round = 0; round < kReceivesPerWake; ++round) {
        ssize_t got = ::recv(fds[side].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          to[side]->Write(std::string_view(buffer, static_cast<std::size_t>(got)));
          if (static_cast<std::size_t>(got) < sizeof buffer)
            break; // drained for now
          // A full buffer means a bulk stream: from now on this direction moves its bytes
          // inside the kernel. Interactive tunnels never get here and hold no pipe.
          pipes[side].emplace();
          if (!pipes[side]->valid())
            pipes[side].reset();
          else
            break;
        } else if (got == 0) {
          return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          break;
        } else {
          throw EIdSocketError(errno);
        }
      }
    }
  }
}
