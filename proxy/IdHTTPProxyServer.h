#pragma once
// The HTTP proxy: a command server whose command words are the HTTP methods it serves. Every
// registered method but CONNECT (GET, POST, HEAD, PUT, DELETE, OPTIONS, the WebDAV methods...)
// is relayed to the origin named in the absolute URL, with the client's header lines unchanged
// but for the proxy's own; request bodies stream through; a 101 answer turns the connection into
// a tunnel. CONNECT opens a two-way byte tunnel. A request that cannot be relayed gets an HTTP
// error answer; one for /proxy.pac or /wpad.dat, sent to the proxy itself, gets the
// auto-config script that points other devices at it. An HTTP/1.1 client's connection carries
// request after request (pipelined ones answered in order) until either side asks for the
// close, an answer's end cannot be told, or the proxy answers an error; origin connections
// whose answer ended cleanly are kept in a pool and reused.
//
// Configure and activate from one thread; the handlers run on connection threads, many at once.
#include "cmdserver/IdCmdTCPServer.h"
#include "net/IdStream.h"
#include "proxy/AccessList.h"
#include "proxy/OriginPool.h"
#include "proxy/Tunnel.h"
#include "proxy/Upstream.h"
#include "text/IdHeaderList.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TIdHTTPProxyServer;
class TIdTCPClient;
struct TOwnEndpoint;
struct TRoute;

// Offered every relayed GET or POST response body, whole, positioned at 0. The handler may
// change the stream or put another in VStream (then it owns the one it replaced); whatever
// VStream holds on return is written to the client from its first byte and freed by the
// caller. The header lines were already sent. Called on connection threads, without a lock.
using TOnHTTPDocument =
    std::function<void(TIdHTTPProxyServer &ASender, const std::string &ADocument,
                       std::unique_ptr<TStream> &VStream, const TIdHeaderList &AHeaders)>;

// What became of one request once it has ended, relayed, tunnelled or answered by the proxy
// itself. The texts point into the request's own data: valid during OnRequestDone only.
struct TIdRequestDone {
  // How the request ended, when not as it should.
  enum class TEnd { Complete, ClientLeft, ClientTimedOut, OriginFailed, Stopped };

  std::string_view Method; // the command word: "GET", "CONNECT"...
  std::string_view URL;    // the target as the client sent it (host:port for CONNECT); may be empty
  // The origin as the proxy's answers name it ("host:port"); empty before the target was read.
  std::string Origin;
  // The status the client got: the origin's, 200 for an established tunnel, or the proxy's own
  // answer's; 0 when it got none.
  int Status = 0;
  // The text of the proxy's own answer (its body without the line end); empty otherwise.
  std::string_view Reason;
  std::int64_t BodyBytes = 0;  // of the answer's body passed to the client, as it went
  std::int64_t BytesSent = -1; // of the request body passed to the origin; -1: it had none
  // CONNECT, or an upgrade the origin accepted: the bytes each way in place of a body.
  bool Tunnelled = false;
  TunnelTraffic Traffic;
  TEnd End = TEnd::Complete;
  std::chrono::steady_clock::duration Duration{}; // from the request line to the end
};

using TIdRequestDoneEvent =
    std::function<void(TIdContext &AContext, const TIdRequestDone &ARequest)>;

class TIdHTTPProxyServer : public TIdCmdTCPServer {
public:
  TIdHTTPProxyServer();
  ~TIdHTTPProxyServer() override;

  // Stopping also closes the idle origin connections.
  void SetActive(bool value) override;

  // Unassigned (the window never assigns it): bodies stream through as they arrive, never held
  // whole. Assigned: each body is read whole and offered here first. Set before activation.
  TOnHTTPDocument OnHTTPDocument;

  // The clients served: the local networks unless set. Any other client gets a "403 Forbidden"
  // answer with kRefusedBody and the close, and raises OnRefused in place of OnConnect and
  // OnDisconnect; nothing of its request is read or relayed. Set before activation.
  const TAccessList &AllowedClients() const { return allowedClients_; }
  void SetAllowedClients(TAccessList list) { allowedClients_ = std::move(list); }
  TIdServerThreadEvent OnRefused;

  // Raised on the connection's thread as each request ends (before OnDisconnect), with what
  // became of it; also for a request whose method is not relayed (501). Not for a refused client,
  // nor for a request line the proxy could not read. Set before activation.
  TIdRequestDoneEvent OnRequestDone;

  // Milliseconds that reaching an origin (its name look-up and connect) may take before the
  // client gets "504 Gateway Timeout". Set before activation.
  int ConnectTimeout = 30000;

  // Milliseconds a client connection kept open after an answer may wait for its next request
  // before it is closed, without a word; 0 closes every connection after its first answer. Set
  // before activation.
  int KeepAliveTimeout = 120000;

  // How many origin connections are kept idle for reuse, per origin (or parent) and in all, and
  // for how long; with none, every request asks its origin for the close. Applied at each
  // activation; the pool is emptied when the server stops.
  TOriginPool::TLimits OriginPoolLimits;

  // The parent proxy that relayed requests and tunnels go through (none: every origin is
  // reached directly), and the targets that go direct all the same. Set before activation.
  TUpstream Upstream;
  TNoUpstreamList NoUpstream;
  // This proxy's token in the Via line of every request it forwards; a request that arrives
  // with it has come round a loop and gets "508 Loop Detected". Random per server.
  const std::string ViaToken;

  static constexpr const char *kConnectEstablished = "HTTP/1.0 200 Connection established";
  static constexpr const char *kProxyAgent = "Proxy-agent: Calvoran-Proxy/1.1";
  // The text of the 403 answer's one-line body (the answer adds the line end).
  static constexpr const char *kRefusedBody =
      "This proxy serves local networks only; to allow more clients, start it with --allow "
      "LIST (addresses and CIDR blocks, or all).";

protected:
  // Port 8080 by default; the greeting and the unknown-command reply lose their texts.
  void InitDefaults() override;
  // GET, POST, HEAD and CONNECT, then every other registered HTTP method (hidden from the Help
  // listing), each closing the client's connection after its request; then the greeting is
  // cleared, so none is ever written.
  void InstallCommandHandlers() override;
  // A request line may take the whole head's allowance; a longer one is answered 431. Empty
  // lines before it count toward the head's limits, and the whole head must arrive within
  // LineIdleTimeout.
  std::string FetchCommandLine(TIdContext &context) override;
  // A line that ends with an HTTP version is a request whose method is not relayed: "501 Not
  // Implemented", then the close (its header and body lines are never read as commands). Any
  // other line gets the unknown-command reply and the connection stays open.
  void SendUnknownCommandReply(TIdContext &context, const std::string &line) override;

  void HandleGet(TIdCommand &ASender);
  void HandlePost(TIdCommand &ASender);
  void HandleHead(TIdCommand &ASender);
  // Every relayed method other than the three above.
  void HandleRequest(TIdCommand &ASender);
  void HandleConnect(TIdCommand &ASender);
  // A client outside AllowedClients() is refused here, before its request is read.
  void HandleClientConnect(TIdContext &context) override;

  // Passes the response body from the origin to the client: bodySize bytes, everything up to
  // the origin's close for -1, a chunked body up to its end for kChunkedBody (nothing for other
  // negative sizes).
  static constexpr std::int64_t kChunkedBody = -2;
  // `relayed` grows by the bytes passed to the client as they go, so it holds them also when
  // the relay fails. `splice` lets a streamed body go from socket to socket inside the kernel;
  // otherwise it is copied.
  void RelayBody(TIdTCPClient &outbound, TIdTCPConnection &client, const std::string &target,
                 std::int64_t bodySize, const TIdHeaderList &headers, std::int64_t &relayed,
                 bool splice = true);
  void FireHTTPDocument(const std::string &ADocument, std::unique_ptr<TStream> &VStream,
                        const TIdHeaderList &AHeaders);

private:
  TAccessList allowedClients_;
  TOriginPool pool_;
  // After an answer that leaves the client's connection open: waits for its next request,
  // KeepAliveTimeout at most; false when none began.
  bool awaitNextRequest(TIdIOHandlerStack &client);
  // The addresses and ports this server listens on, for refusing requests to itself.
  std::vector<TOwnEndpoint> ownEndpoints();
  // What OpenRoute needs of this server, for one request.
  TRoute route();
  // The one relay behind every method: the handler's command word is the method sent. Fills
  // `done` as it goes.
  void relay(TIdCommand &command, TIdRequestDone &done);
  void connect(TIdCommand &command, TIdRequestDone &done);
  // A GET or HEAD of /proxy.pac or /wpad.dat sent to the proxy itself is answered with the
  // auto-config script for the address it came in on; true when it was.
  bool answerAutoConfig(TIdCommand &command, TIdRequestDone &done);
  // Runs a handler's work and raises OnRequestDone with what became of it, on every path out.
  void reported(TIdCommand &command,
                void (TIdHTTPProxyServer::*work)(TIdCommand &, TIdRequestDone &));
};
