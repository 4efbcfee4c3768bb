#pragma once
// Loopback helpers for the app tests: free ports, a port held busy, and a client whose port the
// log lines must name. Every connect is to 127.0.0.1 and returns at once (refused or accepted).
#include "net/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace testnet {

inline int localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin_port);
}

// A socket listening on 0.0.0.0 on a port the system chose: that port is in use while it lives.
class BusyPort {
public:
  BusyPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::bind(socket_.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(socket_.fd(), 4) != 0)
      throw std::runtime_error("BusyPort: bind failed");
    port_ = localPort(socket_.fd());
  }
  int port() const { return port_; }

private:
  net::Socket socket_;
  int port_ = 0;
};

// A port that nothing listens on right now.
inline int freePort() { return BusyPort().port(); }

// A connected client of 127.0.0.1:port, or an unconnected one when nothing listens there.
class Client {
public:
  explicit Client(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(socket_.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  int port() const { return localPort(socket_.fd()); }
  void close() { socket_.reset(); }

private:
  net::Socket socket_;
  bool connected_ = false;
};

} // namespace testnet
