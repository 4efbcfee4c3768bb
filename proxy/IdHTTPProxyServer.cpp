#include "proxy/IdHTTPProxyServer.h"

#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "net/Splice.h"
#include "proxy/Tunnel.h"
#include "text/IdGlobal.h"
#include "text/IdURI.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>

namespace {

constexpr std::size_t kChunk = TIdIOHandlerStack::kBufferSize;

// Closes the outbound connection on every path out of a handler.
struct CloseOnExit {
  TIdTCPClient &client;
  ~CloseOnExit() { client.CloseConnection(); }
};

// The status code of a status line such as "HTTP/1.1 304 Not Modified"; 0 when there is none.
int statusCode(const TIdHeaderList &headers) {
  if (headers.Count() == 0)
    return 0;
  std::string_view line = headers[0];
  if (!line.starts_with("HTTP/"))
    return 0;
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4)
    return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9')
      return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// The header block's lines, each ended by CR LF, and the empty line that ends the block.
std::string headerBlock(const TIdHeaderList &headers) {
  std::size_t total = 2;
  for (const auto &line : headers.Lines())
    total += line.size() + 2;
  std::string block;
  block.reserve(total);
  for (const auto &line : headers.Lines())
    block.append(line).append("\r\n");
  block.append("\r\n");
  return block;
}

// host:port of a CONNECT target; a bracketed IPv6 address keeps its colons.
void splitConnectTarget(const std::string &target, std::string &host, std::string &portText) {
  if (target.starts_with('[')) {
    auto close = target.find(']');
    if (close != std::string::npos) {
      host = target.substr(1, close - 1);
      std::string_view rest = std::string_view(target).substr(close + 1);
      portText = rest.starts_with(':') ? std::string(rest.substr(1)) : std::string();
      return;
    }
  }
  auto colon = target.find(':');
  host = target.substr(0, colon);
  portText = colon == std::string::npos ? std::string() : target.substr(colon + 1);
}

} // namespace

TIdHTTPProxyServer::TIdHTTPProxyServer() { InitDefaults(); }

TIdHTTPProxyServer::~TIdHTTPProxyServer() { Deactivate(); }

void TIdHTTPProxyServer::InitDefaults() {
  SetDefaultPort(8080);
  Greeting().Text().clear();
  ReplyUnknownCommand().Text().clear();
}

void TIdHTTPProxyServer::InstallCommandHandlers() {
  TIdCmdTCPServer::InstallCommandHandlers();
  struct Entry {
    const char *command;
    void (TIdHTTPProxyServer::*handler)(TIdCommand &);
  } entries[] = {{"GET", &TIdHTTPProxyServer::HandleGet},
                 {"POST", &TIdHTTPProxyServer::HandlePost},
                 {"HEAD", &TIdHTTPProxyServer::HandleHead},
                 {"CONNECT", &TIdHTTPProxyServer::HandleConnect}};
  for (const auto &entry : entries) {
    TIdCommandHandler &handler = CommandHandlers().AddHandler();
    handler.Command = entry.command;
    handler.ParseParams = true;
    handler.Disconnect = true;
    handler.OnCommand = [this, fn = entry.handler](TIdCommand &command) { (this->*fn)(command); };
  }
  Greeting().Clear();
}

void TIdHTTPProxyServer::HandleGet(TIdCommand &ASender) { relay(ASender, Method::Get); }
void TIdHTTPProxyServer::HandlePost(TIdCommand &ASender) { relay(ASender, Method::Post); }
void TIdHTTPProxyServer::HandleHead(TIdCommand &ASender) { relay(ASender, Method::Head); }

void TIdHTTPProxyServer::relay(TIdCommand &command, Method method) {
  command.ReplyPending = false;
  TIdTCPConnection &client = command.ClientContext->Connection();
  TIdIOHandlerStack &clientIO = client.IOHandler();
  TIdHeaderList request;
  clientIO.CaptureLines(request.Lines());

  std::unique_ptr<TIdSpillStream> body;
  if (method == Method::Post) {
    int length = StrToIntTrimmed(request.ValueOf("Content-Length"), 0);
    if (length < 0)
      throw EIdException("Invalid Content-Length.");
    // An HTTP/1.1 client that asked may wait for this before it sends its body; the origin
    // speaks HTTP/1.0 and never sends it, so the proxy does.
    if (length > 0 && EqualsIgnoringCase(request.ValueOf("Expect"), "100-continue") &&
        command.ParamList.Count() > 1 && command.ParamList[1] == "HTTP/1.1")
      clientIO.Write("HTTP/1.1 100 Continue\r\n\r\n");
    // Grows with what arrives, never with what was announced; large bodies go to a file.
    body = std::make_unique<TIdSpillStream>();
    clientIO.ReadToStream(*body, length, false);
  }

  TIdTCPClient outbound;
  std::string target;
  {
    TIdURI uri(command.ParamList[0]);
    outbound.Port = StrToIntTrimmed(uri.Port(), 80);
    outbound.Host = uri.Host();
    target = uri.Path() + uri.Document() + uri.Params();
  }
  outbound.ConnectToHost();
  CloseOnExit closer{outbound};
  TIdIOHandlerStack &originIO = outbound.IOHandler();

  static constexpr const char *kWords[] = {"GET ", "POST ", "HEAD "};
  // The request line, the client's header lines and the empty line, in one send.
  originIO.Write(kWords[static_cast<int>(method)] + target + " HTTP/1.0\r\n" +
                 headerBlock(request));
  if (body)
    originIO.WriteStream(*body);

  TIdHeaderList response;
  int status = 0;
  for (;;) {
    response.Clear();
    originIO.CaptureLines(response.Lines());
    status = statusCode(response);
    // An interim block (100 Continue, 102, 103) is followed by the real response.
    if (status < 100 || status >= 200 || status == 101)
      break;
    clientIO.Write(headerBlock(response));
  }
  std::string head = headerBlock(response);
  // These have no body by HTTP's rules, whatever their headers say.
  if (method == Method::Head || status == 204 || status == 304) {
    clientIO.Write(head);
    return;
  }
  std::int64_t size = StrToIntTrimmed(response.ValueOf("Content-Length"), -1);
  if (!OnHTTPDocument && size >= -1) {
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
  RelayBody(outbound, client, target, size, response);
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

void TIdHTTPProxyServer::FireHTTPDocument(const std::string &ADocument,
                                          std::unique_ptr<TStream> &VStream,
                                          const TIdHeaderList &AHeaders) {
  if (OnHTTPDocument)
    OnHTTPDocument(*this, ADocument, VStream, AHeaders);
}

void TIdHTTPProxyServer::HandleConnect(TIdCommand &ASender) {
  ASender.ReplyPending = false;
  TIdIOHandlerStack &clientIO = ASender.ClientContext->Connection().IOHandler();
  TIdHeaderList headers; // read to get past them; nothing looks at them
  clientIO.CaptureLines(headers.Lines());
  const std::string &target = ASender.ParamList[0];

  TIdTCPClient outbound;
  std::string portText;
  splitConnectTarget(target, outbound.Host, portText);
  outbound.Port = StrToIntTrimmed(portText, 443);
  outbound.ConnectToHost();
  CloseOnExit closer{outbound};
  clientIO.WriteLines({kConnectEstablished, kProxyAgent, ""});
  Tunnel(clientIO, outbound.IOHandler());
}

void TIdHTTPProxyServer::HandleClientConnect(TIdContext &context) {
  if (allowedClients_.Allows(context.Binding().PeerIP)) {
    TIdCmdTCPServer::HandleClientConnect(context);
    return;
  }
  static const std::string refusal =
      std::string("HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: ") +
      std::to_string(std::string_view(kRefusedBody).size()) + "\r\nConnection: close\r\n\r\n" +
      kRefusedBody;
  TIdIOHandlerStack &io = context.Connection().IOHandler();
  // The request may be arriving while the answer leaves: the close then waits for the answer to
  // arrive before it lets the unread request turn into a reset, which would destroy it.
  io.PeerMaySendAtClose = true;
  try {
    io.Write(refusal);
  } catch (const EIdException &) {
    // A client that is gone is refused all the same.
  }
  if (OnRefused)
    OnRefused(context);
  // A failing connect step ends the connection without the execute loop or OnDisconnect.
  throw EIdException("Client not allowed.");
}
