#pragma once
// A plain blocking client socket connected to 127.0.0.1:port, for tests that play the peer.
#include "net/Platform.h"
#include "net/Socket.h"
#include "net/SocketAddress.h"

#include <cstdint>
#include <stdexcept>

inline net::Socket connectLoopback(int port) {
  int error = 0;
  net::openStreamSocket(AF_INET, error); // starts the system's sockets where they need it
  net::Socket s(static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    throw std::runtime_error("test client: connect failed");
  return s;
}
