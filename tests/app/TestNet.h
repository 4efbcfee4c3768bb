#pragma once
// Loopback helpers for the app tests: free ports, a port held busy, and a client whose port the
// log lines must name. Every connect is to loopback (127.0.0.1 or ::1) and returns at once
// (refused or accepted).
#include "net/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace testnet {

inline int localPort(int fd) {
  std::string ip;
  int port = 0;
  net::socketAddress(fd, false, ip, port);
  return port;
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

// Whether this machine has IPv6 loopback (::1).
inline bool hasIPv6Loopback() {
  sockaddr_storage address{};
  socklen_t length = 0;
  return net::addressFromText("::1", 0, address, length) && net::isLocalAddress(address);
}

// A connected client of ip:port (127.0.0.1 unless told, or ::1), or an unconnected one when
// nothing listens there.
class Client {
public:
  explicit Client(int port, const std::string &ip = "127.0.0.1") {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!net::addressFromText(ip, port, address, length))
      throw std::invalid_argument("Client: not an address: " + ip);
    socket_.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connected_ = ::connect(socket_.fd(), reinterpret_cast<sockaddr *>(&address), length) == 0;
  }
  bool connected() const { return connected_; }
  int port() const { return localPort(socket_.fd()); }
  // The whole of `bytes`, in one blocking send; false when it did not go.
  bool send(std::string_view bytes) {
    return ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void close() { socket_.reset(); }

private:
  net::Socket socket_;
  bool connected_ = false;
};

} // namespace testnet
