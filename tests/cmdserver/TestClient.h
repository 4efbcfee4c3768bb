#pragma once
// The client end of a test connection: a blocking socket whose every read waits at most
// kReadLimit, so a test that expects bytes that never come fails instead of hanging.
#include "net/IdContext.h"
#include "net/Socket.h"
#include "tests/common/Loopback.h"

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <utility>

class TestClient {
public:
  static constexpr std::chrono::milliseconds kReadLimit{3000};

  explicit TestClient(net::Socket socket) : socket_(std::move(socket)) {}

  static TestClient connectTo(int port) { return TestClient(connectLoopback(port)); }

  // A server-side context and the client end of one connected socket pair.
  static std::pair<std::unique_ptr<TIdContext>, TestClient> pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("test client: socketpair failed");
    return {std::make_unique<TIdContext>(net::Socket(fds[0])), TestClient(net::Socket(fds[1]))};
  }

  int fd() const { return socket_.fd(); }

  int localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket_.fd(), reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        throw std::runtime_error("test client: send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Exactly n bytes; none when the peer closes or they do not come in time.
  std::optional<std::string> read(std::size_t n) {
    while (buffer_.size() < n)
      if (receive(kReadLimit) <= 0)
        return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // Everything until the peer closes; none when it has not closed within the limit.
  std::optional<std::string> readUntilClosed() {
    for (;;) {
      long n = receive(kReadLimit);
      if (n == 0)
        return std::exchange(buffer_, {});
      if (n < 0)
        return std::nullopt;
    }
  }

private:
  // Bytes received (appended to buffer_), 0 when the peer has closed, -1 on time-out.
  long receive(std::chrono::milliseconds wait) {
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      return -1;
    char chunk[65536];
    ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
    if (n <= 0)
      return 0; // a reset counts as a close here
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return n;
  }

  net::Socket socket_;
  std::string buffer_;
};
