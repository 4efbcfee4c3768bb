#pragma once
// How the proxy reaches an origin for a client: the outbound connection, made within a time
// limit while the client is watched, and closed again on every path out. The relay and the
// CONNECT handler both reach their origins here. Each failure throws the answer the client gets
// (EIdHTTPProxyAnswer). On the thread of the client's connection.
#include "net/IdTCPClient.h"

#include <string>
#include <vector>

// A client that closed its sending side while its origin is still being reached or has not
// answered yet may only be waiting (some scripts half-close after the request), or may have
// given up: it is given this long before the request is dropped.
constexpr int kAbandonGraceMs = 500;

// Connects the outbound client to its Host and Port for the client on `client`. An empty host or
// a port outside 1..65535 is a 400; a name that does not resolve or an origin that cannot be
// reached is a 502 naming the reason; no connection within timeoutMs, a 504. An address of this
// machine with one of `ownPorts` is the proxy itself: a 508, and nothing is sent to it. A
// client that leaves meanwhile ends the connect (EIdConnClosedGracefully). A stop of the server
// passes on as EIdStopped.
void ConnectToOrigin(TIdTCPClient &outbound, TIdIOHandlerStack &client,
                     const std::vector<int> &ownPorts, int timeoutMs);

// "host:port" of the outbound connection, as answers name it.
std::string OriginName(const TIdTCPClient &outbound);

// Closes the outbound connection on every path out of a handler.
struct CloseOnExit {
  TIdTCPClient &client;
  ~CloseOnExit() { client.CloseConnection(); }
};
