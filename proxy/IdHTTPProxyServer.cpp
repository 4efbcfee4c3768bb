#include "proxy/IdHTTPProxyServer.h"

#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "net/Poll.h"
#include "net/Socket.h"
#include "proxy/HttpAnswer.h"
#include "proxy/HttpMessage.h"
#include "proxy/ProxyAutoConfig.h"
#include "proxy/Route.h"
#include "proxy/Tunnel.h"
#include "text/IdGlobal.h"
#include "text/IdHTTPFraming.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

namespace {

// The methods of HTTP's registry that are relayed besides GET, POST and HEAD (CONNECT has a
// handler of its own; PRI only opens HTTP/2, which this proxy does not speak).
constexpr const char *kOtherMethods[] = {"ACL",
                                         "BASELINE-CONTROL",
                                         "BIND",
                                         "CHECKIN",
                                         "CHECKOUT",
                                         "COPY",
                                         "DELETE",
                                         "LABEL",
                                         "LINK",
                                         "LOCK",
                                         "MERGE",
                                         "MKACTIVITY",
                                         "MKCALENDAR",
                                         "MKCOL",
                                         "MKREDIRECTREF",
                                         "MKWORKSPACE",
                                         "MOVE",
                                         "OPTIONS",
                                         "ORDERPATCH",
                                         "PATCH",
                                         "PROPFIND",
                                         "PROPPATCH",
                                         "PUT",
                                         "QUERY",
                                         "REBIND",
                                         "REPORT",
                                         "SEARCH",
                                         "TRACE",
                                         "UNBIND",
                                         "UNCHECKOUT",
                                         "UNLINK",
                                         "UNLOCK",
                                         "UPDATE",
                                         "UPDATEREDIRECTREF",
                                         "VERSION-CONTROL"};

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

// Whether the client's connection has failed (a reset, a hang-up): once an answer is cut short,
// this tells a client that left from an origin that failed.
bool clientFailed(TIdIOHandlerStack &client) {
  net::PollEntry entry{client.Fd(), 0, 0};
  try {
    return net::pollSockets(&entry, 1, 0, nullptr) > 0 && (entry.got & net::kFailed);
  } catch (const EIdException &) {
    return false;
  }
}

// The owner's handler only tells: a failure in it never changes what became of the request.
void tell(const TIdRequestDoneEvent &event, TIdContext &context, const TIdRequestDone &done) {
  try {
    event(context, done);
  } catch (...) {
  }
}

} // namespace

TIdHTTPProxyServer::TIdHTTPProxyServer() : ViaToken(NewViaToken()) { InitDefaults(); }

TIdHTTPProxyServer::~TIdHTTPProxyServer() { Deactivate(); }

void TIdHTTPProxyServer::SetActive(bool value) {
  if (value && !Active())
    pool_.SetLimits(OriginPoolLimits);
  TIdCmdTCPServer::SetActive(value);
  if (!value)
    pool_.Clear(); // every connection thread has ended: none gives one back from here on
}

void TIdHTTPProxyServer::InitDefaults() {
  SetDefaultPort(8080);
  // A client that sends nothing for five minutes while its request line and head are due (or
  // its next request, on a kept-alive connection) is closed; a quiet tunnel reads no lines and
  // stays open.
  LineIdleTimeout = 300000;
  // A client that takes none of its answer for five minutes is closed as well.
  SendIdleTimeout = 300000;
  Greeting().Text().clear();
  ReplyUnknownCommand().Text().clear();
}

void TIdHTTPProxyServer::InstallCommandHandlers() {
  TIdCmdTCPServer::InstallCommandHandlers();
  auto add = [this](const char *command, void (TIdHTTPProxyServer::*fn)(TIdCommand &)) {
    TIdCommandHandler &handler = CommandHandlers().AddHandler();
    handler.Command = command;
    handler.ParseParams = true;
    handler.Disconnect = true;
    handler.OnCommand = [this, fn](TIdCommand &c) { (this->*fn)(c); };
    return &handler;
  };
  add("GET", &TIdHTTPProxyServer::HandleGet);
  add("POST", &TIdHTTPProxyServer::HandlePost);
  add("HEAD", &TIdHTTPProxyServer::HandleHead);
  add("CONNECT", &TIdHTTPProxyServer::HandleConnect);
  for (const char *method : kOtherMethods)
    add(method, &TIdHTTPProxyServer::HandleRequest)->HelpVisible = false;
  Greeting().Clear();
}

TRoute TIdHTTPProxyServer::route() {
  return {Upstream, NoUpstream, ViaToken, ownEndpoints(), ConnectTimeout};
}

std::vector<TOwnEndpoint> TIdHTTPProxyServer::ownEndpoints() {
  std::vector<TOwnEndpoint> endpoints;
  for (const TIdBinding &binding : Bindings())
    endpoints.push_back({binding.IP, binding.Port});
  return endpoints;
}

std::string TIdHTTPProxyServer::FetchCommandLine(TIdContext &context) {
  TIdIOHandlerStack &io = context.Connection().IOHandler();
  if (LineIdleTimeout >= 0)
    io.SetLineDeadline(std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(LineIdleTimeout));
  // Lines before this call were a command line already answered (Help, an unknown word) or a
  // request that has ended: none of them is part of the head to come, which counts only its
  // own lines and the empty lines before it. A session of many commands stays open.
  io.ResetLineCounts();
  try {
    for (;;) {
      if (io.LineBytesRead() + 2 > kMaxHeadBytes || io.LinesRead() >= kMaxHeadLines)
        throw EIdReadLnMaxLineLengthExceeded();
      io.MaxLineLength = kMaxHeadBytes - 2 - io.LineBytesRead();
      std::string line = TIdCmdTCPServer::FetchCommandLine(context);
      if (!line.empty())
        return line;
    }
  } catch (const EIdReadLnMaxLineLengthExceeded &) {
    WriteErrorAnswer(io, 431, "Calvoran takes request lines of up to 64 KiB.");
    throw;
  }
}

void TIdHTTPProxyServer::SendUnknownCommandReply(TIdContext &context, const std::string &line) {
  std::string_view text = line;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool request = text.size() > 9 && text.substr(text.size() - 9, 6) == " HTTP/" &&
                 digit(text[text.size() - 3]) && text[text.size() - 2] == '.' && digit(text.back());
  if (!request) {
    TIdCmdTCPServer::SendUnknownCommandReply(context, line);
    return;
  }
  TIdIOHandlerStack &io = context.Connection().IOHandler();
  io.PeerMaySendAtClose = true; // its header lines and body may still be arriving
  const std::size_t space = text.find(' '), version = text.size() - 9;
  std::string method(text.substr(0, space));
  std::string reason = "Calvoran does not relay the method " + method + ".";
  WriteErrorAnswer(io, 501, reason);
  if (OnRequestDone) {
    TIdRequestDone done;
    done.Method = method;
    if (space < version)
      done.URL = TrimBlanks(text.substr(space + 1, version - space - 1));
    done.Status = 501;
    done.Reason = reason;
    tell(OnRequestDone, context, done);
  }
  throw EIdException("Method not implemented.");
}

void TIdHTTPProxyServer::HandleGet(TIdCommand &ASender) {
  reported(ASender, &TIdHTTPProxyServer::relay);
}
void TIdHTTPProxyServer::HandlePost(TIdCommand &ASender) {
  reported(ASender, &TIdHTTPProxyServer::relay);
}
void TIdHTTPProxyServer::HandleHead(TIdCommand &ASender) {
  reported(ASender, &TIdHTTPProxyServer::relay);
}
void TIdHTTPProxyServer::HandleRequest(TIdCommand &ASender) {
  reported(ASender, &TIdHTTPProxyServer::relay);
}
void TIdHTTPProxyServer::HandleConnect(TIdCommand &ASender) {
  reported(ASender, &TIdHTTPProxyServer::connect);
}

void TIdHTTPProxyServer::reported(TIdCommand &command,
                                  void (TIdHTTPProxyServer::*work)(TIdCommand &,
                                                                   TIdRequestDone &)) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = OnRequestDone ? Clock::now() : Clock::time_point();
  TIdRequestDone done;
  auto report = [&](TIdRequestDone::TEnd end) {
    if (!OnRequestDone)
      return;
    done.Method = command.Handler().Command;
    if (command.ParamList.Count() > 0)
      done.URL = command.ParamList[0];
    done.End = end;
    done.Duration = Clock::now() - start;
    tell(OnRequestDone, *command.ClientContext, done);
  };
  using End = TIdRequestDone::TEnd;
  // Once the answer has begun, a failure cuts it short; before, it is the client's unless the
  // proxy answered it.
  auto cutShort = [&] {
    TIdIOHandlerStack &client = command.ClientContext->Connection().IOHandler();
    return done.Status == 0 || clientFailed(client) ? End::ClientLeft : End::OriginFailed;
  };
  try {
    (this->*work)(command, done);
  } catch (const EIdHTTPProxyAnswer &e) {
    if (done.Status == 0) {
      done.Status = e.Status;
      done.Reason = e.what();
      report(End::Complete);
    } else {
      report(cutShort());
    }
    throw;
  } catch (const EIdStopped &) {
    report(End::Stopped);
    throw;
  } catch (const EIdPeerLeft &) {
    // Noticed while the origin was silent: a client that only closed its side has not failed,
    // and yet it left.
    report(End::ClientLeft);
    throw;
  } catch (const EIdReadTimeout &) {
    report(End::ClientTimedOut);
    throw;
  } catch (const EIdWriteTimeout &) {
    report(End::ClientTimedOut);
    throw;
  } catch (...) {
    report(cutShort());
    throw;
  }
  report(End::Complete);
  // The connection stays for the next request only if one begins in time.
  if (!command.DisconnectAfter)
    command.DisconnectAfter = !awaitNextRequest(command.ClientContext->Connection().IOHandler());
}

bool TIdHTTPProxyServer::awaitNextRequest(TIdIOHandlerStack &client) {
  if (client.InputBufferSize() > 0)
    return true; // pipelined
  // A client that is quick with its next request finds its buffer still there; one that stays
  // quiet for a second has it freed, so a kept connection costs no more than a new one waiting.
  constexpr int kBusyMs = 1000;
  net::PollEntry entry{client.Fd(), net::kReadable, 0};
  const int first = std::min(KeepAliveTimeout, kBusyMs);
  int ready = net::pollSockets(&entry, 1, first, client.Stop().get());
  if (ready == 0 && KeepAliveTimeout > first) {
    client.ReleaseBuffer();
    ready = net::pollSockets(&entry, 1, KeepAliveTimeout - first, client.Stop().get());
  }
  return ready > 0 && !(entry.got & net::kFailed);
}

void TIdHTTPProxyServer::FireHTTPDocument(const std::string &ADocument,
                                          std::unique_ptr<TStream> &VStream,
                                          const TIdHeaderList &AHeaders) {
  if (OnHTTPDocument)
    OnHTTPDocument(*this, ADocument, VStream, AHeaders);
}

void TIdHTTPProxyServer::connect(TIdCommand &ASender, TIdRequestDone &done) {
  ASender.ReplyPending = false;
  TIdIOHandlerStack &clientIO = ASender.ClientContext->Connection().IOHandler();
  bool answered = false;
  try {
    TIdHeaderList headers; // read to get past them; only their Via lines are looked at
    ReadRequestHead(ASender, headers);
    RefuseLoop(headers, ViaToken);
    if (ASender.ParamList.Count() == 0)
      throw EIdHTTPProxyAnswer(400, "Calvoran needs host:port after CONNECT.");
    TIdTCPClient outbound;
    std::string host, portText;
    splitConnectTarget(ASender.ParamList[0], host, portText);
    std::optional<int> port = ParsePort(portText, 443);
    if (!port)
      throw EIdHTTPProxyAnswer(400, "Calvoran cannot connect to port " + portText + ".");
    done.Origin = OriginName(host, *port);
    OpenRoute(outbound, host, *port, true, route(), clientIO, headers);
    CloseOnExit closer{outbound};
    answered = true;
    done.Status = 200;
    done.Tunnelled = true;
    clientIO.WriteLines({kConnectEstablished, kProxyAgent, ""});
    Tunnel(clientIO, outbound.IOHandler(), done.Traffic);
  } catch (const EIdHTTPProxyAnswer &e) {
    if (!answered)
      WriteErrorAnswer(clientIO, e.Status, e.what());
    throw;
  }
}

bool TIdHTTPProxyServer::answerAutoConfig(TIdCommand &command, TIdRequestDone &done) {
  const std::string &method = command.Handler().Command;
  if ((method != "GET" && method != "HEAD") || !AsksForAutoConfig(command.ParamList[0]))
    return false;
  // The address this client reached the proxy on is one it can reach it on again.
  const TIdSocketHandle &local = command.ClientContext->Binding();
  const std::string script = ProxyAutoConfig(local.IP, local.Port);
  std::string answer = AutoConfigHead(script.size());
  if (method == "GET")
    answer += script;
  command.ClientContext->Connection().IOHandler().Write(answer);
  done.Status = 200;
  done.BodyBytes = method == "GET" ? static_cast<std::int64_t>(script.size()) : 0;
  return true;
}

void TIdHTTPProxyServer::HandleClientConnect(TIdContext &context) {
  if (allowedClients_.Allows(context.Binding().PeerIP)) {
    // Once for the connection, however many requests it carries.
    net::enableKeepAlive(context.Connection().IOHandler().Fd(), kKeepAliveIdleSeconds);
    TIdCmdTCPServer::HandleClientConnect(context);
    return;
  }
  TIdIOHandlerStack &io = context.Connection().IOHandler();
  // The request may be arriving while the answer leaves: the close then waits for the answer to
  // arrive before it lets the unread request turn into a reset, which would destroy it.
  io.PeerMaySendAtClose = true;
  WriteErrorAnswer(io, 403, kRefusedBody); // a client that is gone is refused all the same
  if (OnRefused)
    OnRefused(context);
  // A failing connect step ends the connection without the execute loop or OnDisconnect.
  throw EIdException("Client not allowed.");
}
