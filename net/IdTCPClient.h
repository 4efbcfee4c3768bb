#pragma once
// The outbound client: set Host and Port, ConnectToHost, then use the connection. Owned and
// used by one thread. Made on a server's connection thread, every wait of it (the name look-up
// and the connect included) ends when that server is deactivated.
#include "net/IdTCPConnection.h"

#include <string>

class TIdTCPClient : public TIdTCPConnection {
public:
  TIdTCPClient() = default;

  std::string Host;
  int Port = 0;

  // EIdHostRequired for an empty host, EIdPortRequired for port 0 (and any port outside
  // 1..65535), EIdSocketError when the name does not resolve or no address accepts. IPv4 and
  // IPv6 alike; with several addresses, the next is tried in parallel after a short delay.
  void ConnectToHost();
};

// Resolves host:port and connects, racing addresses as above. The stop signal, if any, ends
// the wait with EIdStopped. Used by TIdTCPClient; exposed for tests.
net::Socket connectTo(const std::string &host, int port, const net::StopSignal *stop);
