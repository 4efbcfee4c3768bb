#include "proxy/Tunnel.h"

#include "net/IdException.h"
#include "net/IdIOHandlerStack.h"
#include "net/Socket.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes received per call. Copying through a buffer this size beat splicing through a pipe
// for bulk tunnels on loopback (by a quarter and more), and beat both smaller and larger buffers.
constexpr std::size_t kChunk = 48 * 1024;
// Receives per wake-up and direction: a few carry a bulk stream with fewer
// polls; the bound keeps the other direction from waiting behind it.
constexpr int kReceivesPerWake = 8;
constexpr auto kSpinAfterTraffic = std::chrono::microseconds(300);
// A peer that vanished without a FIN or a reset is noticed by probes after this long without
// traffic; a tunnel that is merely quiet stays open.
constexpr int kKeepAliveIdleSeconds = 300;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int socketError(int fd) {
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0 || err == 0)
    err = ECONNRESET; // reported as hung up without an error: gone all the same
  return err;
}

// One direction of the tunnel, from one socket to the other. Bytes received and not yet taken
// by the destination wait here; while any wait, the source is not read, so a reader that does not keep up slows down its own
// sender and nothing else. Never waits. Used by the tunnel's thread only.
class Direction {
public:
  Direction(int from, int to) : from_(from), to_(to) {}

  // What the source's handler has already received goes first.
  void TakeBuffered(TIdIOHandlerStack &source) {
    pending_.assign(source.Buffered());
    source.Consume(pending_.size());
    source.ReleaseBuffer();
  }

  // Moves what can move now; true when bytes were received or sent. When the source has ended
  // and everything has gone, passes the end on (a shutdown of sending toward the destination).
  bool Pump(char *buffer);
  // The destination has failed: what waits for it is dropped and the direction ends.
  void Abandon(int err);

  bool Ended() const { return ended_; }
  bool WantsSource() const { return !ended_ && !sourceEnded_ && !waiting(); }
  bool WantsRoom() const { return !ended_ && waiting(); }
  int SourceError() const { return sourceError_; }
  int Error() const { return sourceError_ ? sourceError_ : destinationError_; }

private:
  bool waiting() const { return !pending_.empty(); }
  long sendNow(const char *data, std::size_t size);
  bool flush(bool &moved);
  void release();

  int from_, to_;
  std::string pending_;
  bool sourceEnded_ = false, ended_ = false;
  int sourceError_ = 0, destinationError_ = 0;
};

// Sends what the destination takes now: the count, or -1 when it failed before taking any.
long Direction::sendNow(const char *data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(to_, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
      sent += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else if (n < 0 && !wouldBlock(errno) && sent == 0)
      return -1;
    else
      break; // no room now; a failure after some progress shows on the next send
  }
  return static_cast<long>(sent);
}

// Hands the waiting bytes to the destination; true when none wait any more.
bool Direction::flush(bool &moved) {
  if (!pending_.empty()) {
    long n = sendNow(pending_.data(), pending_.size());
    if (n < 0) {
      Abandon(errno);
      return false;
    }
    moved = moved || n > 0;
    pending_.erase(0, static_cast<std::size_t>(n));
    if (!pending_.empty())
      return false;
    std::string().swap(pending_); // its memory too
  }
  return true;
}

bool Direction::Pump(char *buffer) {
  bool moved = false;
  for (int round = 0; !ended_; ++round) {
    if (!flush(moved))
      break;
    if (sourceEnded_) {
      // Everything has gone: pass the end on, as a direct connection would show it. After a
      // failure the close at the tunnel's end does that instead.
      if (!sourceError_)
        ::shutdown(to_, SHUT_WR);
      ended_ = true;
      release();
      break;
    }
    if (round == kReceivesPerWake)
      break;
    long got = ::recv(from_, buffer, kChunk, MSG_DONTWAIT);
    if (got > 0) {
      moved = true;
      long sent = sendNow(buffer, static_cast<std::size_t>(got));
      if (sent < 0) {
        Abandon(errno);
        break;
      }
      pending_.assign(buffer + sent, static_cast<std::size_t>(got - sent));
      if (static_cast<std::size_t>(got) < kChunk)
        break; // drained for now
    } else if (got == 0) {
      sourceEnded_ = true;
    } else if (errno != EINTR) {
      if (wouldBlock(errno))
        break;
      sourceEnded_ = true;
      sourceError_ = errno;
    }
  }
  return moved;
}

void Direction::Abandon(int err) {
  if (ended_)
    return;
  ended_ = true;
  destinationError_ = err;
  release();
}

void Direction::release() {
  std::string().swap(pending_);
}

} // namespace

void Tunnel(TIdIOHandlerStack &client, TIdIOHandlerStack &origin) {
  // Either side may still be sending when the other ends the tunnel.
  client.PeerMaySendAtClose = origin.PeerMaySendAtClose = true;
  const int sideFd[2] = {client.Fd(), origin.Fd()};
  for (int fd : sideFd)
    net::enableKeepAlive(fd, kKeepAliveIdleSeconds);
  // way[side] reads that side and writes to the other one.
  Direction way[2] = {Direction(sideFd[0], sideFd[1]), Direction(sideFd[1], sideFd[0])};
  way[0].TakeBuffered(client);
  way[1].TakeBuffered(origin); // an upgrade's first bytes may have come with the 101 answer
  const net::StopSignal *stop = client.Stop().get();
  char buffer[kChunk];
  pollfd fds[3] = {{-1, 0, 0}, {-1, 0, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  const nfds_t fdCount = stop ? 3 : 2;
  bool wake[2] = {true, true};
  auto lastTraffic = Clock::now();
  for (;;) {
    bool moved = false;
    for (int side = 0; side < 2; ++side)
      if (wake[side] && way[side].Pump(buffer))
        moved = true;
    // A side whose receiving failed is gone: nothing more can be sent to it.
    for (int side = 0; side < 2; ++side)
      if (way[side].SourceError())
        way[1 - side].Abandon(way[side].SourceError());
    if (way[0].Ended() && way[1].Ended())
      break;
    if (moved)
      lastTraffic = Clock::now();

    for (int side = 0; side < 2; ++side) {
      const Direction &reads = way[side], &writes = way[1 - side];
      auto events = static_cast<short>((reads.WantsSource() ? POLLIN : 0) |
                                       (writes.WantsRoom() ? POLLOUT : 0));
      // A side with nothing to do now is still watched while bytes may yet go to it, so that
      // its reset ends the tunnel at once.
      fds[side] = {events != 0 || !writes.Ended() ? sideFd[side] : -1, events, 0};
    }
    // Right after traffic, the answer usually follows within microseconds: look for it
    // without sleeping for a short while, since waking a sleeping thread costs more than the
    // whole exchange on an idle machine. Then sleep until something comes. Not while bytes
    // wait for a slow reader: spinning then takes the processor from the reader itself.
    const bool spin = !way[0].WantsRoom() && !way[1].WantsRoom();
    int ready = ::poll(fds, fdCount, 0);
    while (ready == 0 && spin && Clock::now() - lastTraffic < kSpinAfterTraffic)
      ready = ::poll(fds, fdCount, 0);
    if (ready == 0)
      ready = ::poll(fds, fdCount, -1);
    if (ready < 0 && errno != EINTR)
      throw EIdSocketError(errno);
    if (stop && (fds[2].revents & POLLIN))
      throw EIdStopped();
    for (int side = 0; side < 2; ++side) {
      const int other = 1 - side;
      if (ready > 0 && fds[side].revents && fds[side].events == 0)
        way[other].Abandon(socketError(sideFd[side])); // an error or hang-up while unused
      wake[side] = ready > 0 && ((way[side].WantsSource() && fds[side].revents) ||
                                 (way[side].WantsRoom() && fds[other].revents));
    }
  }
  if (int err = way[0].Error() ? way[0].Error() : way[1].Error())
    throw EIdSocketError(err);
}
