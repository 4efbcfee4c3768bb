#pragma once
// A plain blocking client socket connected to 127.0.0.1:port, for tests that play the peer.
#include "net/Socket.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

inline net::Socket connectLoopback(int port) {
  net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    throw std::runtime_error("test client: connect failed");
  return s;
}
