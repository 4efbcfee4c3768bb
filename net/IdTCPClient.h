#pragma once
// The outbound client: set Host and Port, ConnectToHost, then use the connection. Owned and
// used by one thread. Made on a server's connection thread, every wait of it (the name look-up
// and the connect included) ends when that server is deactivated.
#include "net/IdTCPConnection.h"

#include <functional>
#include <string>

// What a connect may take and watch besides its own sockets.
struct TIdConnectOptions {
  // Milliseconds that the name look-up and the connect may take in all; past them,
  // EIdConnectTimeout. -1: no limit.
  int TimeoutMs = -1;
  // Called with each address before it is tried; what it throws ends the connect, so a caller
  // can refuse a destination before any packet leaves for it.
  std::function<void(const sockaddr_storage &)> CheckAddress;
  // A connection whose peer waits for this one (a proxy's client): its reset or hang-up ends
  // the connect at once, and the close of its sending side after WatchGraceMs, with
  // EIdConnClosedGracefully. -1: none.
  int WatchFd = -1;
  int WatchGraceMs = 0;
};

class TIdTCPClient : public TIdTCPConnection {
public:
  TIdTCPClient() = default;

  std::string Host;
  int Port = 0;
  TIdConnectOptions ConnectOptions;

  // EIdHostRequired for an empty host, EIdPortRequired for port 0 (and any port outside
  // 1..65535), EIdSocketError when the name does not resolve or no address accepts. IPv4 and
  // IPv6 alike; with several addresses, the next is tried in parallel after a short delay.
  void ConnectToHost();
};

// Resolves host:port and connects, racing addresses as above. The stop signal, if any, ends
// the wait with EIdStopped. Used by TIdTCPClient; exposed for tests.
net::Socket connectTo(const std::string &host, int port, const net::StopSignal *stop,
                      const TIdConnectOptions &options = {});
