#pragma once
// Pieces of the request relay that the CONNECT handler shares: reading the client's header block
// within the head limits, connecting to the origin and closing that connection again. Each
// failure throws the answer the client gets (EIdHTTPProxyAnswer). On the thread of the client's
// connection.
#include "net/IdTCPClient.h"

#include <vector>

class TIdCommand;
class TIdHeaderList;

// The header lines after the command's request line, with the request line counted against the
// 64 KiB and 1,000-line limits of a head; over them, 431 without reading further. The request
// line and the empty lines before it count.
void ReadRequestHead(TIdCommand &command, TIdHeaderList &headers);

// Connects the outbound client to its Host and Port for the client on `client`. An empty host or
// a port outside 1..65535 is a 400; a name that does not resolve or an origin that cannot be
// reached is a 502 naming the reason; no connection within timeoutMs, a 504. An address of this
// machine with one of `ownPorts` is the proxy itself: a 508, and nothing is sent to it. A
// client that leaves meanwhile ends the connect (EIdConnClosedGracefully). A stop of the server
// passes on as EIdStopped.
void ConnectToOrigin(TIdTCPClient &outbound, TIdIOHandlerStack &client,
                     const std::vector<int> &ownPorts, int timeoutMs);

// Closes the outbound connection on every path out of a handler.
struct CloseOnExit {
  TIdTCPClient &client;
  ~CloseOnExit() { client.CloseConnection(); }
};
