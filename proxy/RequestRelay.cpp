// The request relay: every relayed method, from the client's header block to the end of the
// origin's answer. The request body streams to the origin as it arrives, counted or chunked,
// while the origin is watched for an early answer; the answer streams back; a 101 answer turns
// the connection into a tunnel. Every request goes out with "Connection: close" and every answer
// says so, since each client connection carries one request.
#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "net/Poll.h"
#include "net/Socket.h"
#include "net/Splice.h"
#include "proxy/HttpAnswer.h"
#include "proxy/HttpMessage.h"
#include "proxy/IdHTTPProxyServer.h"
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

// Keepalive probes start after this long without traffic, so vanished peers are noticed.
constexpr int kKeepAliveIdleSeconds = 300;
struct Target {
  std::string host;
  int port = 80;
  std::string path; // path, document and parameters: what the origin is asked for
};

// A scheme and "://" at the very start; only then is the text an absolute URL. (An origin-form
// target such as "/a://b" is no URL to relay to: read as one, a proxy loops through itself.)
bool isAbsoluteURL(std::string_view url) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !alpha(url[0]))
    return false;
  std::size_t i = 1;
  while (i < url.size() && (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  return url.substr(i).starts_with("://");
}

Target parseTarget(std::string url) {
  if (!isAbsoluteURL(url))
    throw EIdHTTPProxyAnswer(
        400, "Calvoran needs an absolute URL such as http://host/path in the request line.");
  // "http://host:8080?q=1" has a query and no path: the port ends where the query (or the
  // fragment) begins, and the origin is asked for "/?q=1".
  const std::size_t authority = url.find("://") + 3;
  std::string query;
  if (auto end = url.find_first_of("/\\?#", authority); end != std::string::npos) {
    if (url[end] == '?' || url[end] == '#')
      url.insert(end, 1, '/');
    // The query goes on as it came: backslashes become slashes in the path only, as browsers
    // do, and a query may hold them ("?path=C:\Users").
    if (auto q = url.find('?', end); q != std::string::npos) {
      query = url.substr(q, url.find('#', q) - q);
      url.erase(q);
    }
  }
  TIdURI uri(url);
  Target target;
  target.host = uri.Host();
  if (target.host.empty())
    throw EIdHTTPProxyAnswer(
        400, "Calvoran needs an absolute URL such as http://host/path in the request line.");
  std::optional<int> port = ParsePort(uri.Port(), 80);
  if (!port)
    throw EIdHTTPProxyAnswer(400, "Calvoran cannot connect to port " + uri.Port() + ".");
  target.port = *port;
  target.path = uri.Path() + uri.Document() + uri.Params() + query;
  return target;
}

// Whether the request line's version is HTTP/1.1 or later; none (a bare request) is older.
bool http11Version(const TIdParamList &params) {
  if (params.Count() < 2)
    return false;
  const std::string &v = params[1];
  return v.size() == 8 && v.starts_with("HTTP/") && v[6] == '.' && v[5] >= '1' && v[5] <= '9' &&
         v[7] >= '0' && v[7] <= '9' && (v[5] > '1' || v[7] >= '1');
}

// How a message's body is framed.
struct BodyFraming {
  enum class Kind { None, Counted, Chunked, ToClose } kind = Kind::None;
  std::int64_t length = 0;
};

// Whether a Transfer-Encoding value ends in chunked: the last coding decides how a body ends,
// and only chunked says where.
bool chunkedLast(std::string_view codings) {
  auto comma = codings.rfind(',');
  return EqualsIgnoringCase(
      TrimBlanks(comma == std::string_view::npos ? codings : codings.substr(comma + 1)), "chunked");
}

// The client's header lines as the relay reads them: every line is checked here, since bodies
// are framed by these lines and origins would read a malformed one differently.
BodyFraming requestFraming(const TIdHeaderList &request) {
  BodyFraming framing;
  std::optional<std::int64_t> length;
  bool transferEncoding = false, chunked = false;
  for (std::size_t i = 0; i < request.Count(); ++i) {
    const std::string &line = request[i];
    if (line.empty() || line[0] == ' ' || line[0] == '\t')
      continue;
    std::string_view name = HeaderName(line);
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
      throw EIdHTTPProxyAnswer(400, "Calvoran cannot use the header line \"" + line +
                                        "\": white space stands before its colon.");
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      transferEncoding = true;
      chunked = chunkedLast(request.ValueAt(static_cast<int>(i)));
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
      std::string value = request.ValueAt(static_cast<int>(i));
      std::optional<std::int64_t> parsed = ParseContentLength(value);
      if (!parsed)
        throw EIdHTTPProxyAnswer(400, "Calvoran cannot use the Content-Length \"" + value + "\".");
      if (length && *length != *parsed)
        throw EIdHTTPProxyAnswer(400, "Calvoran got two different Content-Length values.");
      length = parsed;
    }
  }
  // Both at once is how requests are smuggled past one reader and not the next: refused.
  if (transferEncoding && length)
    throw EIdHTTPProxyAnswer(
        400, "Calvoran got both Transfer-Encoding and Content-Length on a request.");
  if (transferEncoding && !chunked)
    throw EIdHTTPProxyAnswer(400, "Calvoran relays request bodies that are chunked last.");
  if (chunked)
    framing.kind = BodyFraming::Kind::Chunked;
  else if (length && *length > 0)
    framing = {BodyFraming::Kind::Counted, *length};
  return framing;
}

// How the answer's body ends: not at all (HEAD, 1xx, 204, 304), by its chunked framing (which
// wins over a Content-Length), by its length, or at the origin's close.
BodyFraming answerFraming(const std::string &method, int status, const TIdHeaderList &response) {
  if (method == "HEAD" || status < 200 || status == 204 || status == 304)
    return {};
  bool transferEncoding = false, chunked = false;
  for (std::size_t i = 0; i < response.Count(); ++i)
    if (IsHeader(response[i], "Transfer-Encoding")) {
      transferEncoding = true;
      chunked = chunkedLast(response.ValueAt(static_cast<int>(i)));
    }
  if (transferEncoding)
    return {chunked ? BodyFraming::Kind::Chunked : BodyFraming::Kind::ToClose, 0};
  // A length that is no plain number counts as missing: the body ends when the origin closes.
  if (auto length = ParseContentLength(response.ValueOf("Content-Length")))
    return {BodyFraming::Kind::Counted, *length};
  return {BodyFraming::Kind::ToClose, 0};
}

// The names a message's Connection lines list, as given (compared ignoring case).
std::vector<std::string> connectionOptions(const TIdHeaderList &headers) {
  std::vector<std::string> options;
  for (std::size_t i = 0; i < headers.Count(); ++i) {
    if (!IsHeader(headers[i], "Connection"))
      continue;
    std::string value = headers.ValueAt(static_cast<int>(i));
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = std::min(rest.find(','), rest.size());
      if (std::string_view name = TrimBlanks(rest.substr(0, comma)); !name.empty())
        options.emplace_back(name);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  return options;
}

// Lines for this hop only, which the request loses on its way: the proxy's own, Connection,
// Keep-Alive and whatever Connection names. The lines that frame the body or name the host are
// never taken away by a Connection line (that would let a client make the origin read a body
// as a request); an upgrade keeps its Upgrade line.
bool hopByHop(std::string_view name, const std::vector<std::string> &options, bool upgrade) {
  for (const char *own : {"Proxy-Authorization", "Proxy-Connection", "Connection", "Keep-Alive"})
    if (EqualsIgnoringCase(name, own))
      return true;
  for (const char *kept : {"Content-Length", "Transfer-Encoding", "Host"})
    if (EqualsIgnoringCase(name, kept))
      return false;
  if (upgrade && EqualsIgnoringCase(name, "Upgrade"))
    return false;
  return std::any_of(options.begin(), options.end(),
                     [&](const std::string &option) { return EqualsIgnoringCase(name, option); });
}

// The request as the origin gets it: the rebuilt request line, the client's header lines but
// those for this hop (with their continuation lines), the Host line HTTP/1.1 requires, and the
// close (with the upgrade, when one is asked for).
std::string requestHead(const std::string &method, const Target &target,
                        const TIdHeaderList &request, bool http11, bool upgrade, bool absolute,
                        const std::string &added) {
  std::string authority = net::endpointText(target.host, target.port);
  if (target.port == 80)
    authority.erase(authority.rfind(':')); // the default port goes unsaid
  std::string out = method + ' ' + (absolute ? "http://" + authority : std::string()) +
                    target.path + (http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  const std::vector<std::string> options = connectionOptions(request);
  bool skipping = false;
  bool haveHost = false;
  for (const std::string &line : request.Lines()) {
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation)
      skipping = hopByHop(TrimBlanks(HeaderName(line)), options, upgrade);
    haveHost = haveHost || IsHeader(line, "Host");
    if (!skipping)
      out.append(line).append("\r\n");
  }
  if (http11 && !haveHost)
    out += "Host: " + authority + "\r\n";
  out += added;
  out += upgrade ? "Connection: Upgrade, close\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

// The answer's head as the client gets it: the origin's Connection and Keep-Alive lines (with
// their continuation lines) give way to "Connection: close", since the proxy closes after every
// answer. A 101 keeps its lines as they are: the upgrade needs them.
std::string answerHead(const TIdHeaderList &response, int status) {
  if (status == 101)
    return HeaderBlock(response);
  std::string out;
  bool skipping = false;
  for (std::size_t i = 0; i < response.Count(); ++i) {
    const std::string &line = response[i];
    bool continuation = i > 0 && !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation)
      skipping = i > 0 && (IsHeader(line, "Connection") || IsHeader(line, "Keep-Alive"));
    if (!skipping)
      out.append(line).append("\r\n");
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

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

// Moves a request body from the client to the origin as it arrives. Returns true once the
// whole body has gone; false when the origin stopped taking it first: it failed, or it has
// answered already (its answer is read next). A client that fails, leaves, or is silent for its
// LineIdleTimeout before the body is complete has the origin connection reset, so no origin
// takes a body cut short for a whole one; so does a malformed chunk (400). An origin that takes
// nothing for SendIdleTimeout gets a reset too, and the client a 504. `sent` grows by the bytes
// the origin took.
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
    while (!scanner.Done()) {
      if (client_.InputBufferSize() == 0) {
        bool open = true;
        try {
          open = client_.ReadNonBlocking();
        } catch (const EIdStopped &) {
          throw;
        } catch (const EIdSocketError &e) {
          clientFailed(e);
        }
        if (!open && client_.InputBufferSize() == 0)
          clientFailed(EIdConnClosedGracefully());
        if (client_.InputBufferSize() == 0) {
          if (!awaitClient())
            return false;
          continue;
        }
      }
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

// Waits until the origin's answer begins. A client that resets its connection, or that closes
// its side and the origin stays silent for the grace period, has given the request up: the
// origin connection is reset and the request ends.
void awaitAnswer(TIdIOHandlerStack &client, TIdIOHandlerStack &origin) {
  if (origin.InputBufferSize() > 0)
    return;
  net::PollEntry fds[2] = {{origin.Fd(), net::kReadable, 0}, {client.Fd(), net::kPeerClosed, 0}};
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        break;
      timeout = static_cast<int>(left);
    }
    net::pollSockets(fds, 2, timeout, origin.Stop().get());
    if (fds[0].got)
      return;
    if (fds[1].got & net::kFailed)
      break;
    if ((fds[1].got & net::kPeerClosed) && !deadline) {
      fds[1].want = 0; // from here on only a reset or a hang-up is reported
      deadline = Clock::now() + std::chrono::milliseconds(kAbandonGraceMs);
    }
  }
  origin.Abort();
  throw EIdConnClosedGracefully();
}

// Passes a chunked body on unchanged up to its last chunk and trailer, through `sink`. A body
// that the origin cuts short ends at its close (the client sees the framing unfinished); a
// malformed one resets the client, which could not tell where it ends.
template <class Sink>
void relayChunked(TIdIOHandlerStack &from, TIdIOHandlerStack &client, Sink sink) {
  TIdChunkedScanner scanner;
  while (!scanner.Done()) {
    if (from.InputBufferSize() == 0 && !from.FillBuffer())
      throw EIdConnClosedGracefully();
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

} // namespace

TRoute TIdHTTPProxyServer::route() {
  return {Upstream, NoUpstream, ViaToken, ownPorts(), ConnectTimeout};
}

std::vector<int> TIdHTTPProxyServer::ownPorts() {
  std::vector<int> ports;
  for (const TIdBinding &binding : Bindings())
    ports.push_back(binding.Port);
  return ports;
}

void TIdHTTPProxyServer::relay(TIdCommand &command, TIdRequestDone &done) {
  command.ReplyPending = false;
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
    Target target = parseTarget(command.ParamList[0]);
    BodyFraming body = requestFraming(request);
    // An HTTP/1.1 client's request goes on as HTTP/1.1, which origins may insist on; an older
    // client's stays as it was. A chunked body goes out as it came, so its request must be
    // HTTP/1.1, as must an upgrade (HTTP/1.0 servers ignore one).
    const bool http11Client = http11Version(command.ParamList);
    const bool chunked = body.kind == BodyFraming::Kind::Chunked;
    const bool upgrade = http11Client && request.FindName("Upgrade") >= 0;
    const bool http11 = http11Client || chunked;

    // Through an HTTP parent a request goes in absolute form; an upgrade needs a tunnel.
    TIdTCPClient outbound;
    done.Origin = OriginName(target.host, target.port);
    const TRoute via = route();
    const TRouteKind kind =
        OpenRoute(outbound, target.host, target.port, upgrade, via, clientIO, request);
    CloseOnExit closer{outbound};
    TIdIOHandlerStack &originIO = outbound.IOHandler();
    net::enableKeepAlive(clientIO.Fd(), kKeepAliveIdleSeconds);
    net::enableKeepAlive(originIO.Fd(), kKeepAliveIdleSeconds);

    // An HTTP/1.1 client that asked may wait for this before it sends its body.
    bool sentContinue = false;
    if (body.kind != BodyFraming::Kind::None && http11Client &&
        EqualsIgnoringCase(request.ValueOf("Expect"), "100-continue")) {
      clientIO.Write("HTTP/1.1 100 Continue\r\n\r\n");
      sentContinue = true;
    }
    // The request head in one send, then the body as it arrives. An origin that stops taking
    // them may still have answered: its answer is read all the same, and the client, whose
    // body may still be coming, is closed gently after it.
    bool wholeBody =
        toOrigin(originIO, requestHead(method, target, request, http11, upgrade,
                                       kind == TRouteKind::HttpParent, ForwardedLines(kind, via)));
    if (body.kind != BodyFraming::Kind::None)
      done.BytesSent = 0;
    if (wholeBody && body.kind == BodyFraming::Kind::Counted)
      wholeBody = BodyForwarder(clientIO, originIO, done.BytesSent).Counted(body.length);
    else if (wholeBody && chunked)
      wholeBody = BodyForwarder(clientIO, originIO, done.BytesSent).Chunked();
    if (!wholeBody)
      clientIO.PeerMaySendAtClose = true;

    awaitAnswer(clientIO, originIO);
    TIdHeaderList response;
    int status = 0;
    for (;;) {
      response.Clear();
      try {
        CaptureHead(originIO, response.Lines(), kMaxHeadBytes, kMaxHeadLines);
      } catch (const EIdHeadTooLarge &) {
        throw EIdHTTPProxyAnswer(502, "The answer of " + OriginName(outbound) +
                                          " has a head over 64 KiB or 1000 lines.");
      } catch (const EIdStopped &) {
        throw;
      } catch (const EIdException &) {
        throw EIdHTTPProxyAnswer(502, OriginName(outbound) +
                                          " closed the connection without an answer.");
      }
      status = StatusCode(response);
      if (status == 0)
        throw EIdHTTPProxyAnswer(502, OriginName(outbound) + " did not answer in HTTP.");
      // The parent wants credentials that only Calvoran's settings can give: passed on, its 407
      // would have the client ask its user for a password that goes nowhere.
      if (status == 407 && kind == TRouteKind::HttpParent)
        throw EIdHTTPProxyAnswer(502, "Calvoran's parent proxy " + via.upstream.Address() +
                                          " answered " + response[0].substr(9) + ".");
      // An interim block (100 Continue, 102, 103) is followed by the real answer. HTTP/1.0
      // clients know none of them.
      if (status >= 200 || status == 101)
        break;
      if (http11Client && !(sentContinue && status == 100))
        clientIO.Write(HeaderBlock(response));
    }
    std::string head = answerHead(response, status);
    answered = true;
    done.Status = status;
    if (status == 101) {
      // Switching protocols: from here on bytes pass both ways unchanged, starting with those
      // that came right after the head.
      head.append(originIO.Buffered());
      originIO.Consume(originIO.InputBufferSize());
      clientIO.Write(head);
      done.Tunnelled = true;
      Tunnel(clientIO, originIO, done.Traffic);
      return;
    }
    BodyFraming answerBody = answerFraming(method, status, response);
    if (answerBody.kind == BodyFraming::Kind::None) {
      clientIO.Write(head);
      return;
    }
    std::int64_t size = answerBody.kind == BodyFraming::Kind::Counted   ? answerBody.length
                        : answerBody.kind == BodyFraming::Kind::Chunked ? kChunkedBody
                                                                        : -1;
    std::size_t headSize = head.size(); // the rest is body
    if (!OnHTTPDocument && answerBody.kind != BodyFraming::Kind::Chunked) {
      // Body bytes that came with the header block leave with it, in one send; RelayBody then
      // passes on the rest. Nothing waits for bytes not yet here.
      std::string_view early = originIO.Buffered();
      if (size >= 0 && static_cast<std::int64_t>(early.size()) > size)
        early = early.substr(0, static_cast<std::size_t>(size));
      head.append(early);
      originIO.Consume(early.size());
      if (size >= 0)
        size -= static_cast<std::int64_t>(early.size());
    }
    clientIO.Write(head);
    done.BodyBytes = static_cast<std::int64_t>(head.size() - headSize);
    try {
      // Splicing wins for an origin that sends in large pieces (a 256 MiB file from nginx passes
      // at three to four times a copying proxy's rate), and loses about a tenth behind a parent
      // proxy that hands the answer on in small pieces, where the copy keeps the parent's pace.
      RelayBody(outbound, client, target.path, size, response, done.BodyBytes,
                kind == TRouteKind::Direct);
    } catch (const EIdSocketError &) {
      // The origin failed mid-answer (or the client did): a reset, never a close, so the
      // client cannot take a body cut short for a whole one.
      clientIO.Abort();
      throw;
    }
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
        moved = pipe.Forward(from.Fd(), to.Fd(), bodySize, from.Stop().get(), to.SendIdleTimeout);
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
