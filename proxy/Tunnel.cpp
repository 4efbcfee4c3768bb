#include "proxy/Tunnel.h"

#include "net/IdException.h"
#include "net/IdIOHandlerStack.h"
#include "net/Poll.h"
#include "net/Socket.h"

#include <chrono>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes received per call. Copying through a buffer this size beat splicing through a pipe
// for bulk tunnels on loopback (by a quarter and more, and still by a tenth with a 1 MiB pipe
// spliced until each side had no more), and beat both smaller and larger buffers: spliced pages
// go from the sender all the way to the reader, which then reads them from memory (its time
// doubled), while this buffer stays in the first-level cache.
constexpr std::size_t kChunk = 48 * 1024;
// Receives per wake-up and direction: a few carry a bulk stream with fewer
// polls; the bound keeps the other direction from waiting behind it.
constexpr int kReceivesPerWake = 8;
constexpr auto kSpinAfterTraffic = std::chrono::microseconds(300);

// One direction of the tunnel, from one socket to the other. Bytes received and not yet taken
// by the destination wait here; while any wait, the source is not read, so a reader that does not
// keep up slows down its own sender and nothing else. Never waits. Used by the tunnel's thread
// only.
class Direction {
public:
  Direction(int from, int to, std::int64_t &sent) : from_(from), to_(to), sent_(sent) {}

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
  int DestinationError() const { return destinationError_; }
  int Error() const { return sourceError_ ? sourceError_ : destinationError_; }

private:
  bool waiting() const { return !pending_.empty(); }
  long sendNow(const char *data, std::size_t size, int &error);
  bool flush(bool &moved);
  void release();

  int from_, to_;
  std::int64_t &sent_;
  std::string pending_;
  bool sourceEnded_ = false, ended_ = false;
  int sourceError_ = 0, destinationError_ = 0;
};

// Sends what the destination takes now: the count, or -1 when it failed before taking any.
long Direction::sendNow(const char *data, std::size_t size, int &error) {
  std::size_t sent = 0;
  while (sent < size) {
    long n = net::sendNow(to_, data + sent, size - sent, error);
    if (n > 0)
      sent += static_cast<std::size_t>(n);
    else if (n < 0 && sent == 0)
      return -1;
    else
      break; // no room now; a failure after some progress shows on the next send
  }
  sent_ += static_cast<std::int64_t>(sent);
  return static_cast<long>(sent);
}

// Hands the waiting bytes to the destination; true when none wait any more.
bool Direction::flush(bool &moved) {
  if (!pending_.empty()) {
    int error = 0;
    long n = sendNow(pending_.data(), pending_.size(), error);
    if (n < 0) {
      Abandon(error);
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
        net::shutdownSending(to_);
      ended_ = true;
      release();
      break;
    }
    if (round == kReceivesPerWake)
      break;
    int error = 0;
    long got = net::receiveNow(from_, buffer, kChunk, error);
    if (got > 0) {
      moved = true;
      long sent = sendNow(buffer, static_cast<std::size_t>(got), error);
      if (sent < 0) {
        Abandon(error);
        break;
      }
      pending_.assign(buffer + sent, static_cast<std::size_t>(got - sent));
      if (static_cast<std::size_t>(got) < kChunk)
        break; // drained for now
    } else if (got == 0) {
      sourceEnded_ = true;
    } else if (error == 0) {
      break; // nothing more now
    } else {
      sourceEnded_ = true;
      sourceError_ = error;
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

void Direction::release() { std::string().swap(pending_); }

} // namespace

void Tunnel(TIdIOHandlerStack &client, TIdIOHandlerStack &origin, TunnelTraffic &traffic) {
  // Either side may still be sending when the other ends the tunnel.
  client.PeerMaySendAtClose = origin.PeerMaySendAtClose = true;
  const int sideFd[2] = {client.Fd(), origin.Fd()};
  for (int fd : sideFd)
    net::enableKeepAlive(fd, kKeepAliveIdleSeconds);
  // way[side] reads that side and writes to the other one.
  Direction way[2] = {Direction(sideFd[0], sideFd[1], traffic.fromClient),
                      Direction(sideFd[1], sideFd[0], traffic.fromOrigin)};
  way[0].TakeBuffered(client);
  way[1].TakeBuffered(origin); // an upgrade's first bytes may have come with the 101 answer
  const net::StopSignal *stop = client.Stop().get();
  // Made when a side first has something to move: a tunnel that stays idle holds none, and its
  // thread's stack stays shallow (a page a stack has touched stays resident for the thread's
  // life).
  std::unique_ptr<char[]> buffer;
  net::PollEntry fds[2];
  // Bytes already received go first; otherwise the first wait tells which side has any.
  bool wake[2] = {way[0].WantsRoom(), way[1].WantsRoom()};
  auto lastTraffic = Clock::now();
  // The directions that moved bytes at the last traffic (bit `side` for way[side]), and whether
  // they differed from the time before: an exchange, where an answer is likely to follow.
  unsigned lastMoved = 0;
  bool exchange = false;
  for (;;) {
    unsigned moved = 0;
    if (!buffer && (wake[0] || wake[1]))
      buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    for (int side = 0; side < 2; ++side)
      if (wake[side] && way[side].Pump(buffer.get()))
        moved |= 1u << side;
    // A side whose receiving failed is gone: nothing more can be sent to it.
    for (int side = 0; side < 2; ++side)
      if (way[side].SourceError())
        way[1 - side].Abandon(way[side].SourceError());
    if (way[0].Ended() && way[1].Ended())
      break;
    if (moved) {
      lastTraffic = Clock::now();
      exchange = moved != lastMoved;
      lastMoved = moved;
    }

    for (int side = 0; side < 2; ++side) {
      const Direction &reads = way[side], &writes = way[1 - side];
      auto events = static_cast<short>((reads.WantsSource() ? net::kReadable : 0) |
                                       (writes.WantsRoom() ? net::kWritable : 0));
      // A side with nothing to do now is still watched while bytes may yet go to it, so that
      // its reset ends the tunnel at once.
      fds[side] = {events != 0 || !writes.Ended() ? sideFd[side] : -1, events, 0};
    }
    // Right after an exchange, the answer usually follows within microseconds: look for it
    // without sleeping for a short while, since waking a sleeping thread costs more than the
    // whole exchange on an idle machine. Then sleep until something comes. Not while one
    // direction streams (the same direction moved again): its next bytes come when the sender
    // gets the processor, and spinning takes it from the sender and the reader (a bulk tunnel
    // on two cores lost a fifth of its rate to it). Nor while bytes wait for a slow reader.
    const bool spin = exchange && !way[0].WantsRoom() && !way[1].WantsRoom();
    int ready = net::pollSockets(fds, 2, 0, stop);
    while (ready == 0 && spin && Clock::now() - lastTraffic < kSpinAfterTraffic)
      ready = net::pollSockets(fds, 2, 0, stop);
    if (ready == 0)
      ready = net::pollSockets(fds, 2, -1, stop);
    for (int side = 0; side < 2; ++side) {
      const int other = 1 - side;
      if (ready > 0 && fds[side].got && fds[side].want == 0)
        way[other].Abandon(net::pendingError(sideFd[side])); // an error or hang-up while unused
      wake[side] = ready > 0 && ((way[side].WantsSource() && fds[side].got) ||
                                 (way[side].WantsRoom() && fds[other].got));
    }
  }
  // A side that failed (a reset, an error) is passed on as a reset of the other side, never as a
  // close, so that the other peer cannot take a stream cut short for a whole one.
  const bool clientFailed = way[0].SourceError() || way[1].DestinationError();
  const bool originFailed = way[1].SourceError() || way[0].DestinationError();
  if (originFailed && !clientFailed)
    client.Abort();
  else if (clientFailed && !originFailed)
    origin.Abort();
  if (int err = way[0].Error() ? way[0].Error() : way[1].Error())
    throw EIdSocketError(err);
}
