#pragma once
// How the proxy reaches an origin for a client: directly, through an HTTP parent proxy or
// through a SOCKS5 parent, chosen per target; the outbound connection is made (the parent's
// handshake included) within one time limit while the client is watched, and closed again on
// every path out. The relay and the CONNECT handler both reach their origins here. Each failure
// throws the answer the client gets (EIdHTTPProxyAnswer). On the thread of the client's
// connection.
#include "net/IdTCPClient.h"
#include "net/Socket.h"
#include "net/SocketAddress.h"
#include "proxy/Upstream.h"

#include <string>
#include <vector>

class TIdHeaderList;

// A client that closed its sending side while its origin is still being reached or has not
// answered yet may only be waiting (some scripts half-close after the request), or may have
// given up: it is given this long before the request is dropped.
constexpr int kAbandonGraceMs = 500;

// An address and port the proxy listens on, as its binding holds them once bound. A wildcard
// address ("0.0.0.0", "::") stands for every address of this machine of its family.
struct TOwnEndpoint {
  std::string ip;
  int port = 0;
};

// Whether a connection to `target` would reach one of `own`: its very address and port, or for
// a wildcard endpoint any address of this machine (as `isLocal` judges it) of that family with
// that port. An IPv4-mapped IPv6 address reaches the IPv4 address it carries, and the
// unspecified address (0.0.0.0, ::) the loopback address of its family. An endpoint whose
// address is no address counts as a wildcard of both families. Thread safe.
bool ReachesOwnEndpoint(const sockaddr_storage &target, const std::vector<TOwnEndpoint> &own,
                        bool (*isLocal)(const sockaddr_storage &) = net::isLocalAddress);

// Connects the outbound client to its Host and Port for the client on `client`. An empty host or
// a port outside 1..65535 is a 400; a name that does not resolve or an origin that cannot be
// reached is a 502 naming the reason; no connection within timeoutMs, a 504. An address that
// reaches one of `own` is the proxy itself: a 508, and nothing is sent to it. A client that
// leaves meanwhile ends the connect (EIdConnClosedGracefully). A stop of the server passes on as
// EIdStopped.
void ConnectToOrigin(TIdTCPClient &outbound, TIdIOHandlerStack &client,
                     const std::vector<TOwnEndpoint> &own, int timeoutMs);

// What a server knows of its routes, for one request.
struct TRoute {
  const TUpstream &upstream;         // Kind::None: every target direct
  const TNoUpstreamList &noUpstream; // targets that go direct all the same
  const std::string &viaToken;       // this proxy's own, in every request it forwards
  std::vector<TOwnEndpoint> own;     // the addresses and ports it listens on
  int timeoutMs;                     // for the whole route: connect and parent's handshake
};

// How the outbound connection reaches its target.
enum class TRouteKind {
  Direct,     // connected to the target itself
  HttpParent, // connected to the HTTP parent, nothing sent: the request goes in absolute form
  Tunnel,     // through the parent (its CONNECT or SOCKS5 answer read): bytes reach the target
};

// Opens the outbound connection for host:port (the target as the client named it): directly
// when there is no parent or the no-upstream list names the target, else to the parent. With
// `stream`, or with a SOCKS5 parent, the parent is asked for a connection to the target (CONNECT
// host:port, or SOCKS5's connect, a host name passed unresolved) and its answer is read; bytes
// it sent after its answer stay buffered for the tunnel. Failures of the target's connect are
// those of ConnectToOrigin. A parent that cannot be reached, refuses or fails the handshake is a
// 502 naming it and what it said (a 508 from it stays a 508: a loop further on); no answer
// within the time limit, a 504. Afterwards the outbound client's Host and Port name the target,
// except for HttpParent, where they name the parent. A CONNECT to the parent carries the Via
// lines of the client's `request` before this proxy's own, so a loop is seen however long.
TRouteKind OpenRoute(TIdTCPClient &outbound, const std::string &host, int port, bool stream,
                     const TRoute &route, TIdIOHandlerStack &client, const TIdHeaderList &request);

// The kind of connection OpenRoute would open for host:port, without opening it.
TRouteKind RouteKindFor(const std::string &host, bool stream, const TRoute &route);

// What a reusable connection of `kind` for host:port is kept under: directly, the target as
// named; through an HTTP parent, the parent (any target may follow); through a SOCKS5 parent,
// the parent and the target as named.
std::string PoolKey(const std::string &host, int port, TRouteKind kind, const TRoute &route);

// The header lines (each ended by CR LF) that a request forwarded on `kind` gains: this proxy's
// Via element, and for an HTTP parent with credentials its Proxy-Authorization.
std::string ForwardedLines(TRouteKind kind, const TRoute &route);

// A request whose Via lines hold this proxy's own token came back to it: a 508, before anything
// is forwarded.
void RefuseLoop(const TIdHeaderList &request, const std::string &viaToken);

// A token for one proxy's Via element: 8 hexadecimal digits, random.
std::string NewViaToken();

// "host:port" of the outbound connection, or of a target, as answers name it ("[::1]:8080" for
// an IPv6 address).
std::string OriginName(const TIdTCPClient &outbound);
std::string OriginName(const std::string &host, int port);

// Closes the outbound connection on every path out of a handler.
struct CloseOnExit {
  TIdTCPClient &client;
  ~CloseOnExit() { client.CloseConnection(); }
};
