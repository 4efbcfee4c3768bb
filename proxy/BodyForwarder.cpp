#include "proxy/BodyForwarder.h"

#include "net/IdException.h"
#include "net/IdIOHandlerStack.h"
#include "net/Poll.h"
#include "net/Socket.h"
#include "proxy/HttpAnswer.h"
#include "proxy/HttpMessage.h"
#include "text/IdHTTPFraming.h"

#include <algorithm>
#include <memory>
#include <string_view>

namespace {

// Whether the origin has begun its final answer, or closed, or failed, while the request body
// is still going. What it sent goes into its buffer, for the answer's reader; interim answers
// (the origin's own 100 Continue) alone do not count.
bool originAnswered(TIdIOHandlerStack &origin) {
  try {
    if (!origin.ReadNonBlocking())
      return true;
  } catch (const EIdSocketError &) {
    return true;
  }
  return origin.InputBufferSize() > kMaxHeadBytes || !OnlyInterimHeads(origin.Buffered());
}

// Request body pieces are as many whole segments of the origin connection as fit in
// kMaxBodyPiece. With Nagle off, a piece that is not a whole number of segments ends in a short
// one, and every segment costs both ends about as much as a full one: on loopback (65483-byte
// segments) pieces of 64 KiB, a segment and 53 bytes, took the copying thread twice the time of
// pieces of one segment, and 48 KiB pieces a tenth to a half more (77 against 55 ms per 256 MiB
// in 41 runs in turn). Two whole segments were slower than one: the buffer no longer stays in
// the cache.
constexpr std::size_t kMaxBodyPiece = 64 * 1024;

// The piece for the origin connection's segment size now (it grows as the origin's window
// opens); 48 KiB where the system does not tell.
std::size_t bodyPiece(int originFd) {
  constexpr std::size_t kPieceUnknown = 48 * 1024;
  auto segment = static_cast<std::size_t>(net::segmentSize(originFd));
  if (segment == 0)
    return kPieceUnknown;
  return segment >= kMaxBodyPiece ? kMaxBodyPiece : kMaxBodyPiece / segment * segment;
}

// A client this close outruns the copy of a large body: with the system's own sizing its
// receive buffer grew past 3 MB, and the bytes waited there long enough to leave the cache
// before they were copied. Held at 512 KiB (the system doubles it), on loopback the rate rose
// from 2743 to 3310 MB/s and the copying thread's time fell from 62 to 48 ms per 256 MiB
// (medians of 31 runs in turn); 128 KiB was too small a window, 768 KiB and 4 MiB no better
// than the system's sizing. At under 200 us the window still allows 5 GB/s; a farther client
// keeps the system's sizing, which its window needs.
void holdNearClientsBuffer(int clientFd, std::int64_t bodyLeft) {
  constexpr std::int64_t kNearBodyFrom = 2 * 1024 * 1024;
  constexpr long kNearMicros = 200;
  constexpr int kNearReceiveBuffer = 512 * 1024;
  if (bodyLeft < kNearBodyFrom)
    return;
  long rtt = net::roundTripMicros(clientFd);
  if (rtt >= 0 && rtt <= kNearMicros)
    net::setReceiveBuffer(clientFd, kNearReceiveBuffer);
}

// The one body a request has, from the client to the origin.
class BodyForwarder {
public:
  BodyForwarder(TIdIOHandlerStack &client, TIdIOHandlerStack &origin, std::int64_t &sent)
      : client_(client), origin_(origin), stop_(client.Stop().get()), sent_(sent) {}

  bool Counted(std::int64_t left) {
    std::string_view early = client_.Buffered();
    if (static_cast<std::int64_t>(early.size()) > left)
      early = early.substr(0, static_cast<std::size_t>(left));
    if (!early.empty()) {
      bool ok = send(early);
      left -= static_cast<std::int64_t>(early.size());
      client_.Consume(early.size());
      if (!ok)
        return false;
    }
    // Copied through one buffer, each piece written out before the next is read, so a slow
    // origin slows the client down. Splicing socket to socket through a 1 MiB pipe, until the
    // client had no more and then until the origin took no more, halved this thread's time but
    // lost on loopback all the same (about a tenth to a quarter of the rate, side by side): the
    // client's pages then travel all the way to the origin, so the client writes each piece
    // into a fresh page and the origin reads it back from memory, and both copies at the ends
    // cost three to five times what they cost when this buffer, still in the first-level
    // cache, hands the origin fresh bytes and the client's pages come back at once.
    holdNearClientsBuffer(client_.Fd(), left);
    auto buffer = left > 0 ? std::make_unique_for_overwrite<char[]>(kMaxBodyPiece) : nullptr;
    std::size_t piece = left > 0 ? bodyPiece(origin_.Fd()) : 0;
    // The origin's segment size is asked again between looks.
    constexpr unsigned kPiecesBetweenLooks = 16;
    unsigned pieces = 0;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, piece));
      int error = 0;
      long n = net::receiveNow(client_.Fd(), buffer.get(), want, error);
      if (n > 0) {
        left -= n;
        if (!send(std::string_view(buffer.get(), static_cast<std::size_t>(n))))
          return false;
        // While the client keeps the bytes coming no wait looks at the origin; now and then
        // a look that does not wait, so an early answer is heard all the same.
        if (++pieces % kPiecesBetweenLooks == 0) {
          if (originSpoke())
            return false;
          piece = bodyPiece(origin_.Fd());
        }
        continue;
      }
      if (n == 0)
        clientFailed(EIdConnClosedGracefully());
      if (error != 0)
        clientFailed(EIdSocketError(error));
      if (!awaitClient())
        return false;
    }
    return true;
  }

  // Passed on unchanged, checked as it goes, up to its end.
  bool Chunked() {
    TIdChunkedScanner scanner;
    // More is read once the buffer is empty or holds only the start of a size line, which the
    // scanner leaves there until it is whole.
    bool needMore = client_.InputBufferSize() == 0;
    while (!scanner.Done()) {
      if (needMore) {
        const std::size_t before = client_.InputBufferSize();
        bool open = true;
        try {
          open = client_.ReadNonBlocking();
        } catch (const EIdStopped &) {
          throw;
        } catch (const EIdSocketError &e) {
          clientFailed(e);
        }
        if (client_.InputBufferSize() == before) {
          if (!open)
            clientFailed(EIdConnClosedGracefully());
          if (!awaitClient())
            return false;
          continue;
        }
      }
      needMore = true;
      std::string_view bytes = client_.Buffered();
      std::size_t used = scanner.Scan(bytes);
      bool ok = used == 0 || send(bytes.substr(0, used));
      client_.Consume(used);
      if (scanner.Malformed()) {
        origin_.Abort();
        throw EIdHTTPProxyAnswer(400,
                                 "Calvoran got a malformed chunked body: " + scanner.Error() + ".");
      }
      if (!ok)
        return false;
    }
    return true;
  }

private:
  template <class E> [[noreturn]] void clientFailed(const E &failure) {
    origin_.Abort();
    throw failure;
  }

  // Whether the origin has answered, looking without waiting.
  bool originSpoke() {
    net::PollEntry fds[1] = {{origin_.Fd(), net::kReadable, 0}};
    return net::pollSockets(fds, 1, 0, stop_) > 0 && originAnswered(origin_);
  }

  // Waits for the client's next bytes: true when they are there, false when the origin has
  // answered first.
  bool awaitClient() {
    for (;;) {
      net::PollEntry fds[2] = {{client_.Fd(), net::kReadable, 0},
                               {origin_.Fd(), net::kReadable, 0}};
      if (net::pollSockets(fds, 2, client_.LineIdleTimeout, stop_) == 0)
        clientFailed(EIdReadTimeout());
      if (fds[1].got && originAnswered(origin_))
        return false;
      if (fds[0].got)
        return true;
    }
  }

  // Sends to the origin; false when it stops taking the body or has answered.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      int error = 0;
      long n = net::sendNow(origin_.Fd(), bytes.data(), bytes.size(), error);
      if (n < 0)
        return false;
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        sent_ += n;
        continue;
      }
      net::PollEntry fds[1] = {{origin_.Fd(), net::kWritable | net::kReadable, 0}};
      if (net::pollSockets(fds, 1, client_.SendIdleTimeout, stop_) == 0) {
        origin_.Abort();
        throw EIdHTTPProxyAnswer(504, "The origin took no more of the request body.");
      }
      if ((fds[0].got & (net::kReadable | net::kFailed)) && originAnswered(origin_))
        return false;
    }
    return true;
  }

  TIdIOHandlerStack &client_;
  TIdIOHandlerStack &origin_;
  const net::StopSignal *stop_;
  std::int64_t &sent_;
};

} // namespace

bool ForwardCountedBody(TIdIOHandlerStack &client, TIdIOHandlerStack &origin, std::int64_t length,
                        std::int64_t &sent) {
  return BodyForwarder(client, origin, sent).Counted(length);
}

bool ForwardChunkedBody(TIdIOHandlerStack &client, TIdIOHandlerStack &origin, std::int64_t &sent) {
  return BodyForwarder(client, origin, sent).Chunked();
}
