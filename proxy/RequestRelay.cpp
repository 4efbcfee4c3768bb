// The request relay: every relayed method, from the client's header block to the end of the
// origin's answer. The request body streams to the origin as it arrives, counted or chunked,
// while the origin is watched for an early answer; the answer streams back; a 101 answer turns
// the connection into a tunnel. An origin connection whose answer ended cleanly goes back to the
// pool for the next request that goes the same way; the client's connection stays for its next
// request when neither side asked for the close and the answer's end was known.
#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "net/Poll.h"
#include "net/Socket.h"
#include "net/Splice.h"
#include "proxy/BodyForwarder.h"
#include "proxy/HttpAnswer.h"
#include "proxy/HttpMessage.h"
#include "proxy/IdHTTPProxyServer.h"
#include "proxy/MessageRules.h"
#include "proxy/Route.h"
#include "proxy/Tunnel.h"
#include "text/IdGlobal.h"
#include "text/IdHTTPFraming.h"
#include "text/IdURI.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// Writes to the origin; false when the origin no longer takes the request (it may have answered
// already, and its answer is still read).
bool toOrigin(TIdIOHandlerStack &origin, std::string_view bytes) {
  try {
    origin.Write(bytes);
    return true;
  } catch (const EIdSocketError &) {
    return false;
  }
}

// From the end of the request on, every wait for the origin's answer, its head and its body
// alike, also watches the client. A client that resets its connection, or that has closed its
// side while the origin stays silent for the grace period, has given the request up: the wait
// ends with EIdPeerLeft, and the relay resets the origin connection.
void watchClient(TIdIOHandlerStack &client, TIdIOHandlerStack &origin) {
  origin.WatchPeer(client.Fd(), kAbandonGraceMs);
}

// Passes a chunked body on unchanged up to its last chunk and trailer, through `sink`. A body
// that the origin cuts short ends at its close (the client sees the framing unfinished); a
// malformed one resets the client, which could not tell where it ends.
template <class Sink>
void relayChunked(TIdIOHandlerStack &from, TIdIOHandlerStack &client, Sink sink) {
  TIdChunkedScanner scanner;
  bool needMore = from.InputBufferSize() == 0; // or it holds only the start of a size line
  while (!scanner.Done()) {
    if (needMore && !from.ReadMore())
      throw EIdConnClosedGracefully();
    needMore = true;
    std::string_view bytes = from.Buffered();
    std::size_t used = scanner.Scan(bytes);
    sink(bytes.substr(0, used));
    from.Consume(used);
    if (scanner.Malformed()) {
      client.Abort();
      throw EIdConnClosedGracefully();
    }
  }
}

// Waits until the origin has something to read, its answer or its close, before the first
// read: a read right after the request would find nothing, and cost a receive, a look at what
// is waiting and the buffer freed and made again. A client that left meanwhile has the origin
// reset.
void awaitAnswer(TIdIOHandlerStack &origin) {
  if (origin.InputBufferSize() > 0)
    return;
  try {
    net::waitFor(origin.Fd(), net::kReadable, -1, origin.Stop().get(), origin.Watched());
  } catch (const EIdPeerLeft &) {
    origin.Abort();
    throw;
  }
}

// Waits for the first byte of the answer, as the head's reader would: false when the origin
// closed or reset the connection first. A client that left meanwhile has the origin reset.
bool answerBegan(TIdIOHandlerStack &origin) {
  try {
    return origin.FillBuffer();
  } catch (const EIdPeerLeft &) {
    origin.Abort();
    throw;
  } catch (const EIdStopped &) {
    throw;
  } catch (const EIdSocketError &) {
    return false;
  }
}

} // namespace

void TIdHTTPProxyServer::relay(TIdCommand &command, TIdRequestDone &done) {
  command.ReplyPending = false;
  command.DisconnectAfter = true; // until the request is known to leave the connection clean
  const std::string &method = command.Handler().Command;
  TIdTCPConnection &client = command.ClientContext->Connection();
  TIdIOHandlerStack &clientIO = client.IOHandler();
  bool answered = false; // once a byte of the final answer went out, a failure only closes
  try {
    TIdHeaderList request;
    ReadRequestHead(command, request);
    RefuseLoop(request, ViaToken);
    if (command.ParamList.Count() == 0)
      throw EIdHTTPProxyAnswer(400, "Calvoran needs an absolute URL after " + method + ".");
    if (answerAutoConfig(command, done))
      return;
    RelayTarget target = ParseTarget(command.ParamList[0]);
    BodyFraming body = RequestFraming(request);
    // An HTTP/1.1 client's request goes on as HTTP/1.1, which origins may insist on; an older
    // client's stays as it was. A chunked body goes out as it came, so its request must be
    // HTTP/1.1, as must an upgrade (HTTP/1.0 servers ignore one).
    const bool http11Client = Http11Version(command.ParamList);
    const bool chunked = body.kind == BodyFraming::Kind::Chunked;
    const bool upgrade = http11Client && request.FindName("Upgrade") >= 0;
    const bool http11 = http11Client || chunked;
    // An HTTP/1.1 client's request leaves the origin connection open for the next, unless it
    // asks for an upgrade; an older client's asks for the close, as it always has.
    const bool reusable =
        http11Client && !upgrade && OriginPoolLimits.PerKey > 0 && OriginPoolLimits.Total > 0;
    const bool clientAsksClose = !http11Client || AsksForClose(request) || KeepAliveTimeout <= 0;

    done.Origin = OriginName(target.host, target.port);
    const TRoute via = route();
    const TRouteKind kind = RouteKindFor(target.host, upgrade, via);
    const std::string key = PoolKey(target.host, target.port, kind, via);
    // A body that came whole with the head can be sent again when a kept connection turns out
    // to have been closed by its origin; any other body is taken from the client only once, so
    // its request goes on a new connection.
    const bool bodyAtHand = body.kind == BodyFraming::Kind::None ||
                            (body.kind == BodyFraming::Kind::Counted &&
                             static_cast<std::int64_t>(clientIO.InputBufferSize()) >= body.length);
    std::unique_ptr<TIdTCPClient> outbound;
    // Closed on every path out, unless it went back to the pool.
    struct CloseUnlessKept {
      std::unique_ptr<TIdTCPClient> &outbound;
      ~CloseUnlessKept() {
        if (outbound)
          outbound->CloseConnection();
      }
    } closer{outbound};
    bool reused = false;
    if (reusable && bodyAtHand) {
      outbound = pool_.Take(key);
      reused = outbound != nullptr;
    }
    std::string bodyAtHandBytes;
    if (reused && body.kind == BodyFraming::Kind::Counted) {
      bodyAtHandBytes = clientIO.Buffered().substr(0, static_cast<std::size_t>(body.length));
      clientIO.Consume(bodyAtHandBytes.size());
    }

    // An HTTP/1.1 client that asked may wait for this before it sends its body.
    bool sentContinue = false;
    if (body.kind != BodyFraming::Kind::None && http11Client &&
        EqualsIgnoringCase(request.ValueOf("Expect"), "100-continue")) {
      clientIO.Write("HTTP/1.1 100 Continue\r\n\r\n");
      sentContinue = true;
    }
    const std::string requestHead =
        RequestHead(method, target, request, http11, upgrade, kind == TRouteKind::HttpParent,
                    ForwardedLines(kind, via), !reusable);
    if (body.kind != BodyFraming::Kind::None)
      done.BytesSent = 0;
    bool wholeBody = true;
    for (;;) {
      if (!outbound) {
        // Through an HTTP parent a request goes in absolute form; an upgrade needs a tunnel.
        outbound = std::make_unique<TIdTCPClient>();
        OpenRoute(*outbound, target.host, target.port, upgrade, via, clientIO, request);
        net::enableKeepAlive(outbound->IOHandler().Fd(), kKeepAliveIdleSeconds);
      }
      TIdIOHandlerStack &originIO = outbound->IOHandler();
      // The request head in one send, then the body as it arrives. An origin that stops taking
      // them may still have answered: its answer is read all the same, and the client, whose
      // body may still be coming, is closed gently after it.
      wholeBody = toOrigin(originIO, requestHead + bodyAtHandBytes);
      if (wholeBody && !bodyAtHandBytes.empty())
        done.BytesSent = static_cast<std::int64_t>(bodyAtHandBytes.size());
      else if (wholeBody && body.kind == BodyFraming::Kind::Counted)
        wholeBody = ForwardCountedBody(clientIO, originIO, body.length, done.BytesSent);
      else if (wholeBody && chunked)
        wholeBody = ForwardChunkedBody(clientIO, originIO, done.BytesSent);
      watchClient(clientIO, originIO);
      awaitAnswer(originIO);
      // A kept connection that its origin closed, or reset, before a byte of the answer: the
      // request goes again, once, on a new connection.
      if (!reused || answerBegan(originIO))
        break;
      outbound.reset();
      reused = false;
      if (body.kind != BodyFraming::Kind::None)
        done.BytesSent = 0;
    }
    if (!wholeBody)
      clientIO.PeerMaySendAtClose = true;
    TIdTCPClient &origin = *outbound;
    TIdIOHandlerStack &originIO = origin.IOHandler();

    TIdHeaderList response;
    int status = 0;
    bool otherInterim = false; // 102 or 103: the origin connection is not kept after them
    for (;;) {
      response.Clear();
      try {
        CaptureHead(originIO, response.Lines(), kMaxHeadBytes, kMaxHeadLines);
      } catch (const EIdHeadTooLarge &) {
        throw EIdHTTPProxyAnswer(502, "The answer of " + OriginName(origin) +
                                          " has a head over 64 KiB or 1000 lines.");
      } catch (const EIdStopped &) {
        throw;
      } catch (const EIdPeerLeft &) {
        originIO.Abort();
        throw;
      } catch (const EIdException &) {
        throw EIdHTTPProxyAnswer(502,
                                 OriginName(origin) + " closed the connection without an answer.");
      }
      UnfoldHead(response.Lines());
      status = StatusCode(response);
      if (status == 0)
        throw EIdHTTPProxyAnswer(502, OriginName(origin) + " did not answer in HTTP.");
      // The parent wants credentials that only Calvoran's settings can give: passed on, its 407
      // would have the client ask its user for a password that goes nowhere.
      if (status == 407 && kind == TRouteKind::HttpParent)
        throw EIdHTTPProxyAnswer(502, "Calvoran's parent proxy " + via.upstream.Address() +
                                          " answered " + response[0].substr(9) + ".");
      // An interim block (100 Continue, 102, 103) is followed by the real answer. HTTP/1.0
      // clients know none of them.
      if (status >= 200 || status == 101)
        break;
      otherInterim = otherInterim || status != 100;
      if (http11Client && !(sentContinue && status == 100))
        clientIO.Write(HeaderBlock(response));
    }
    BodyFraming answerBody = AnswerFraming(method, status, response);
    // The answer's end must be known for anything to follow it on either connection.
    const bool framed = answerBody.kind != BodyFraming::Kind::ToClose && status != 101;
    const bool keepOrigin = reusable && wholeBody && framed && !otherInterim &&
                            response[0].starts_with("HTTP/1.1 ") && !AsksForClose(response);
    const bool keepClient = !clientAsksClose && !upgrade && wholeBody && framed;
    std::string head = AnswerHead(response, status, !keepClient);
    // Only a connection with nothing more to say goes back, as soon as the answer's end has been
    // read from it (before it is written to the client, which may be back with its next request
    // at once): bytes past the answer's end (a body after a HEAD's answer, say) would be read
    // as the next request's answer. Neither `origin` nor `originIO` is used after it.
    auto giveBack = [&] {
      if (!keepOrigin || (clientIO.Stop() && clientIO.Stop()->Signalled()))
        return;
      originIO.WatchPeer(-1, 0); // the next request's client is another
      pool_.Give(key, std::move(outbound));
    };
    answered = true;
    done.Status = status;
    if (status == 101) {
      // Switching protocols: from here on bytes pass both ways unchanged, starting with those
      // that came right after the head. The tunnel watches both sides itself.
      originIO.WatchPeer(-1, 0);
      head.append(originIO.Buffered());
      originIO.Consume(originIO.InputBufferSize());
      clientIO.Write(head);
      done.Tunnelled = true;
      Tunnel(clientIO, originIO, done.Traffic);
      return;
    }
    if (answerBody.kind == BodyFraming::Kind::None) {
      giveBack();
      clientIO.Write(head);
    } else {
      std::int64_t size = answerBody.kind == BodyFraming::Kind::Counted   ? answerBody.length
                          : answerBody.kind == BodyFraming::Kind::Chunked ? kChunkedBody
                                                                          : -1;
      std::size_t headSize = head.size(); // the rest is body
      if (!OnHTTPDocument && answerBody.kind != BodyFraming::Kind::Chunked) {
        // Body bytes that came with the header block leave with it, in one send; RelayBody
        // then passes on the rest. Nothing waits for bytes not yet here.
        std::string_view early = originIO.Buffered();
        if (size >= 0 && static_cast<std::int64_t>(early.size()) > size)
          early = early.substr(0, static_cast<std::size_t>(size));
        head.append(early);
        originIO.Consume(early.size());
        if (size >= 0)
          size -= static_cast<std::int64_t>(early.size());
      }
      // The body came with the head (unless the owner reads it, empty or not, first).
      const bool whole = size == 0 && !OnHTTPDocument;
      if (whole)
        giveBack();
      clientIO.Write(head);
      done.BodyBytes = static_cast<std::int64_t>(head.size() - headSize);
      if (!whole) {
        try {
          // Splicing wins for an origin that sends in large pieces (a 256 MiB file from nginx
          // passes at three to four times a copying proxy's rate), and loses about a tenth
          // behind a parent proxy that hands the answer on in small pieces, where the copy keeps
          // the parent's pace.
          RelayBody(origin, client, target.path, size, response, done.BodyBytes,
                    kind == TRouteKind::Direct);
        } catch (const EIdSocketError &) {
          // The origin failed mid-answer (or the client did): a reset, never a close, so the
          // client cannot take a body cut short for a whole one.
          clientIO.Abort();
          throw;
        } catch (const EIdPeerLeft &) {
          // The client left while the origin paused: neither end waits for the rest.
          originIO.Abort();
          clientIO.Abort();
          throw;
        }
        giveBack();
      }
    }
    command.DisconnectAfter = !keepClient;
  } catch (const EIdHTTPProxyAnswer &e) {
    if (!answered)
      WriteErrorAnswer(clientIO, e.Status, e.what());
    throw;
  }
}

void TIdHTTPProxyServer::RelayBody(TIdTCPClient &outbound, TIdTCPConnection &client,
                                   const std::string &target, std::int64_t bodySize,
                                   const TIdHeaderList &headers, std::int64_t &relayed,
                                   bool splice) {
  TIdIOHandlerStack &from = outbound.IOHandler();
  TIdIOHandlerStack &to = client.IOHandler();
  if (OnHTTPDocument) {
    std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
    if (bodySize == kChunkedBody)
      relayChunked(from, to,
                   [&](std::string_view bytes) { stream->Write(bytes.data(), bytes.size()); });
    else
      from.ReadToStream(*stream, bodySize, bodySize == -1);
    stream->SetPosition(0);
    FireHTTPDocument(target, stream, headers);
    to.WriteStream(*stream);
    relayed += stream->Size();
    return;
  }
  if (bodySize == kChunkedBody) {
    relayChunked(from, to, [&](std::string_view bytes) {
      to.Write(bytes);
      relayed += static_cast<std::int64_t>(bytes.size());
    });
    return;
  }
  // Streamed: bytes are written out before more are read, so a client that reads slowly slows
  // the origin down instead of filling memory.
  bool counted = bodySize != -1;
  std::int64_t remaining = bodySize;
  if (splice && from.InputBufferSize() == 0 && (!counted || remaining > 0)) {
    // Inside the kernel, from socket to socket through a pipe, when a pipe can be had.
    net::SplicePipe pipe;
    if (pipe.valid()) {
      std::int64_t moved = 0;
      try {
        moved = pipe.Forward(from.Fd(), to.Fd(), bodySize, from.Stop().get(), to.SendIdleTimeout,
                             &from.Watched());
      } catch (...) {
        relayed += pipe.Delivered();
        throw;
      }
      relayed += moved;
      if (counted && moved < bodySize)
        throw EIdConnClosedGracefully(); // the client gets what arrived, then the close
      return;
    }
  }
  while (!counted || remaining > 0) {
    if (!from.FillBuffer()) {
      if (counted)
        throw EIdConnClosedGracefully(); // the client gets what arrived, then the close
      return;
    }
    std::string_view chunk = from.Buffered();
    if (counted && static_cast<std::int64_t>(chunk.size()) > remaining)
      chunk = chunk.substr(0, static_cast<std::size_t>(remaining));
    to.Write(chunk);
    relayed += static_cast<std::int64_t>(chunk.size());
    from.Consume(chunk.size());
    remaining -= static_cast<std::int64_t>(chunk.size());
  }
}
