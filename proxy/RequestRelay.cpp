// The request relay: every relayed method, from the client's header block to the end of the
// origin's answer. The request body streams to the origin as it arrives, counted or chunked;
// the answer streams back; a 101 answer turns the connection into a tunnel.
#include "proxy/RequestRelay.h"

#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "net/Poll.h"
#include "net/Splice.h"
#include "proxy/HttpAnswer.h"
#include "proxy/HttpMessage.h"
#include "proxy/IdHTTPProxyServer.h"
#include "proxy/Tunnel.h"
#include "text/IdGlobal.h"
#include "text/IdHTTPFraming.h"
#include "text/IdURI.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace {

// Keepalive probes start after this long without traffic, so vanished peers are noticed.
constexpr int kKeepAliveIdleSeconds = 300;
// A client that closed its sending side while the origin has not answered yet may only be
// waiting (some scripts half-close after the request), or may have given up: it is given this
// long before the request is dropped.
constexpr int kAbandonGraceMs = 500;

// The text of a failure for an answer's body: "Connection refused", not "Socket Error # 111".
std::string reasonOf(const std::exception &e) {
  std::string_view text = e.what();
  if (auto nl = text.find('\n'); nl != std::string_view::npos)
    text = text.substr(nl + 1);
  while (!text.empty() && text.back() == '.')
    text.remove_suffix(1);
  return std::string(text);
}

struct Target {
  std::string host;
  int port = 80;
  std::string path; // path, document and parameters: what the origin is asked for
};

Target parseTarget(std::string url) {
  // "http://host:8080?q=1" has a query and no path: the port ends where the query (or the
  // fragment) begins, and the origin is asked for "/?q=1".
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    auto end = url.find_first_of("/?#", scheme + 3);
    if (end != std::string::npos && url[end] != '/')
      url.insert(end, 1, '/');
  }
  TIdURI uri(url);
  Target target;
  target.host = uri.Host();
  if (target.host.empty())
    throw EIdHTTPProxyAnswer(
        400, "Calvoran needs an absolute URL such as http://host/path in the request line.");
  target.port = StrToIntTrimmed(uri.Port(), 80);
  if (target.port < 1 || target.port > 65535)
    throw EIdHTTPProxyAnswer(400, "Calvoran cannot connect to port " +
                                      std::string(TrimBlanks(uri.Port())) + ".");
  target.path = uri.Path() + uri.Document() + uri.Params();
  return target;
}

// How the request's body is framed.
struct BodyFraming {
  enum class Kind { None, Counted, Chunked } kind = Kind::None;
  std::int64_t length = 0;
};

BodyFraming requestFraming(const TIdHeaderList &request) {
  BodyFraming framing;
  std::optional<std::int64_t> length;
  bool transferEncoding = false, chunked = false;
  for (std::size_t i = 0; i < request.Count(); ++i) {
    const std::string &line = request[i];
    if (IsHeader(line, "Transfer-Encoding")) {
      // The last coding decides how the body ends; only chunked says where.
      std::string value = request.ValueAt(static_cast<int>(i));
      auto comma = value.rfind(',');
      std::string_view last =
          TrimBlanks(comma == std::string::npos ? std::string_view(value)
                                                : std::string_view(value).substr(comma + 1));
      transferEncoding = true;
      chunked = EqualsIgnoringCase(last, "chunked");
    } else if (IsHeader(line, "Content-Length")) {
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

// The request as the origin gets it: the rebuilt request line, the client's header lines but
// the proxy's own (and their continuation lines), and what the chosen version needs.
std::string requestHead(const std::string &method, const Target &target,
                        const TIdHeaderList &request, bool http11, bool addClose) {
  std::string out = method + ' ' + target.path + (http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  bool skipping = false;
  bool haveHost = false;
  for (const std::string &line : request.Lines()) {
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation)
      skipping = IsHeader(line, "Proxy-Authorization") || IsHeader(line, "Proxy-Connection");
    haveHost = haveHost || IsHeader(line, "Host");
    if (!skipping)
      out.append(line).append("\r\n");
  }
  if (http11 && !haveHost) {
    bool ipv6 = target.host.find(':') != std::string::npos;
    out += "Host: " + (ipv6 ? '[' + target.host + ']' : target.host) +
           (target.port == 80 ? std::string() : ':' + std::to_string(target.port)) + "\r\n";
  }
  if (addClose)
    out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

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

// Runs a read from the client; when the client fails or leaves mid-body, the origin gets a
// reset, so it never takes a body cut short for a whole one.
template <class Read> auto fromClient(TIdIOHandlerStack &origin, Read read) {
  try {
    return read();
  } catch (const EIdStopped &) {
    throw;
  } catch (...) {
    origin.Abort();
    throw;
  }
}

// The senders of a request body below stop early, without a failure, when the origin stops
// taking it: it may have answered already, and its answer is read all the same.

void sendCountedBody(TIdIOHandlerStack &client, TIdIOHandlerStack &origin, std::int64_t left) {
  std::string_view early = client.Buffered();
  if (static_cast<std::int64_t>(early.size()) > left)
    early = early.substr(0, static_cast<std::size_t>(left));
  if (!early.empty()) {
    bool ok = toOrigin(origin, early);
    left -= static_cast<std::int64_t>(early.size());
    client.Consume(early.size());
    if (!ok)
      return;
  }
  // Copied through one buffer, each piece written out before the next is read, so a slow origin
  // slows the client down. Measured on loopback, this beat splicing socket to socket through a
  // pipe by a third for uploads, and pieces of this size beat both smaller and larger ones.
  constexpr std::size_t kStep = 48 * 1024;
  auto buffer = left > 0 ? std::make_unique<char[]>(kStep) : nullptr;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kStep));
    long n = fromClient(origin, [&] {
      long got = client.ReceiveInto(buffer.get(), want);
      if (got == 0)
        throw EIdConnClosedGracefully();
      return got;
    });
    left -= n;
    if (!toOrigin(origin, std::string_view(buffer.get(), static_cast<std::size_t>(n))))
      return;
  }
}

// Passes a chunked body on unchanged, checking it as it goes, up to its end.
void sendChunkedBody(TIdIOHandlerStack &client, TIdIOHandlerStack &origin) {
  TIdChunkedScanner scanner;
  while (!scanner.Done()) {
    if (client.InputBufferSize() == 0)
      fromClient(origin, [&] {
        if (!client.FillBuffer())
          throw EIdConnClosedGracefully();
        return 0;
      });
    std::string_view bytes = client.Buffered();
    std::size_t used = scanner.Scan(bytes);
    bool ok = used == 0 || toOrigin(origin, bytes.substr(0, used));
    client.Consume(used);
    if (scanner.Malformed()) {
      origin.Abort();
      throw EIdHTTPProxyAnswer(400,
                               "Calvoran got a malformed chunked body: " + scanner.Error() + ".");
    }
    if (!ok)
      return;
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

std::string where(const TIdTCPClient &outbound) {
  return outbound.Host + ':' + std::to_string(outbound.Port);
}

} // namespace

void ReadRequestHead(TIdCommand &command, TIdHeaderList &headers) {
  std::size_t requestLine = command.LineText.size() + 2;
  try {
    if (requestLine >= kMaxHeadBytes)
      throw EIdHeadTooLarge();
    CaptureHead(command.ClientContext->Connection().IOHandler(), headers.Lines(),
                kMaxHeadBytes - requestLine, kMaxHeadLines - 1);
  } catch (const EIdHeadTooLarge &) {
    throw EIdHTTPProxyAnswer(431, "Calvoran takes request heads of up to 64 KiB and 1000 lines.");
  }
}

void ConnectToOrigin(TIdTCPClient &outbound) {
  try {
    outbound.ConnectToHost();
  } catch (const EIdHostRequired &) {
    throw EIdHTTPProxyAnswer(400, "Calvoran needs a host name to connect to.");
  } catch (const EIdPortRequired &) {
    throw EIdHTTPProxyAnswer(400, "Calvoran needs a port from 1 to 65535.");
  } catch (const EIdSocketError &e) {
    if (outbound.Port < 1 || outbound.Port > 65535)
      throw EIdHTTPProxyAnswer(400, "Calvoran needs a port from 1 to 65535.");
    throw EIdHTTPProxyAnswer(502, "Calvoran could not connect to " + where(outbound) + ": " +
                                      reasonOf(e));
  }
}

void TIdHTTPProxyServer::relay(TIdCommand &command) {
  command.ReplyPending = false;
  const std::string &method = command.Handler().Command;
  TIdTCPConnection &client = command.ClientContext->Connection();
  TIdIOHandlerStack &clientIO = client.IOHandler();
  bool answered = false; // once a byte of the final answer went out, a failure only closes
  try {
    TIdHeaderList request;
    ReadRequestHead(command, request);
    if (command.ParamList.Count() == 0)
      throw EIdHTTPProxyAnswer(400, "Calvoran needs an absolute URL after " + method + ".");
    Target target = parseTarget(command.ParamList[0]);
    BodyFraming body = requestFraming(request);
    bool http11Client = command.ParamList.Count() > 1 && command.ParamList[1] == "HTTP/1.1";
    // A chunked body goes out as it came, so the request must be HTTP/1.1, which also has to
    // carry an upgrade (HTTP/1.0 servers ignore one).
    bool chunked = body.kind == BodyFraming::Kind::Chunked;
    bool http11 = chunked || (http11Client && request.FindName("Upgrade") >= 0);

    TIdTCPClient outbound;
    outbound.Host = target.host;
    outbound.Port = target.port;
    ConnectToOrigin(outbound);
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
    // them may still have answered: its answer is read all the same.
    if (toOrigin(originIO, requestHead(method, target, request, http11, chunked))) {
      if (body.kind == BodyFraming::Kind::Counted)
        sendCountedBody(clientIO, originIO, body.length);
      else if (chunked)
        sendChunkedBody(clientIO, originIO);
    }

    awaitAnswer(clientIO, originIO);
    TIdHeaderList response;
    int status = 0;
    for (;;) {
      response.Clear();
      try {
        CaptureHead(originIO, response.Lines(), kMaxHeadBytes, kMaxHeadLines);
      } catch (const EIdHeadTooLarge &) {
        throw EIdHTTPProxyAnswer(502, "The answer of " + where(outbound) +
                                          " has a head over 64 KiB or 1000 lines.");
      } catch (const EIdStopped &) {
        throw;
      } catch (const EIdException &) {
        throw EIdHTTPProxyAnswer(502,
                                 where(outbound) + " closed the connection without an answer.");
      }
      status = StatusCode(response);
      if (status == 0)
        throw EIdHTTPProxyAnswer(502, where(outbound) + " did not answer in HTTP.");
      // An interim block (100 Continue, 102, 103) is followed by the real answer.
      if (status >= 200 || status == 101)
        break;
      if (!(sentContinue && status == 100))
        clientIO.Write(HeaderBlock(response));
    }
    std::string head = HeaderBlock(response);
    answered = true;
    if (status == 101) {
      // Switching protocols: from here on bytes pass both ways unchanged, starting with those
      // that came right after the head.
      head.append(originIO.Buffered());
      originIO.Consume(originIO.InputBufferSize());
      clientIO.Write(head);
      Tunnel(clientIO, originIO);
      return;
    }
    // These have no body by HTTP's rules, whatever their headers say.
    if (method == "HEAD" || status == 204 || status == 304) {
      clientIO.Write(head);
      return;
    }
    // A length that is no plain number counts as missing: the body ends when the origin closes.
    std::int64_t size = ParseContentLength(response.ValueOf("Content-Length")).value_or(-1);
    if (!OnHTTPDocument) {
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
    RelayBody(outbound, client, target.path, size, response);
  } catch (const EIdHTTPProxyAnswer &e) {
    if (!answered)
      WriteErrorAnswer(clientIO, e.Status, e.what());
    throw;
  }
}

void TIdHTTPProxyServer::RelayBody(TIdTCPClient &outbound, TIdTCPConnection &client,
                                   const std::string &target, std::int64_t bodySize,
                                   const TIdHeaderList &headers) {
  TIdIOHandlerStack &from = outbound.IOHandler();
  TIdIOHandlerStack &to = client.IOHandler();
  if (OnHTTPDocument) {
    std::unique_ptr<TStream> stream = std::make_unique<TMemoryStream>();
    from.ReadToStream(*stream, bodySize, bodySize == -1);
    stream->SetPosition(0);
    FireHTTPDocument(target, stream, headers);
    to.WriteStream(*stream);
    return;
  }
  // Streamed: bytes are written out before more are read, so a client that reads slowly slows
  // the origin down instead of filling memory.
  bool counted = bodySize != -1;
  std::int64_t remaining = bodySize;
  if (from.InputBufferSize() == 0 && (!counted || remaining > 0)) {
    // Inside the kernel, from socket to socket through a pipe, when a pipe can be had.
    net::SplicePipe pipe;
    if (pipe.valid()) {
      std::int64_t moved = pipe.Forward(from.Fd(), to.Fd(), bodySize, from.Stop().get());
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
    from.Consume(chunk.size());
    remaining -= static_cast<std::int64_t>(chunk.size());
  }
}
