#pragma once
// The client end of a test connection: a blocking socket whose every read waits at most
// kReadLimit, so a test that expects bytes that never come fails instead of hanging.
#include "net/IdContext.h"
#include "net/Socket.h"
#include "tests/common/TestSocket.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

class TestClient {
public:
  static constexpr std::chrono::milliseconds kReadLimit{3000};

  explicit TestClient(net::Socket socket) : socket_(std::move(socket)) {}

  static TestClient connectTo(int port) { return TestClient(testsock::connectLoopback(port)); }

  // A server-side context and the client end of one connected socket pair.
  static std::pair<std::unique_ptr<TIdContext>, TestClient> pair() {
    auto [server, client] = testsock::socketPair();
    return {std::make_unique<TIdContext>(std::move(server)), TestClient(std::move(client))};
  }

  int fd() const { return socket_.fd(); }

  int localPort() const { return testsock::localPort(socket_.fd()); }

  void send(std::string_view bytes) {
    if (!testsock::sendWithin(socket_.fd(), bytes, static_cast<int>(kReadLimit.count())))
      throw std::runtime_error("test client: send failed");
  }

  void shutdownWrite() { net::shutdownSending(socket_.fd()); }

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
    char chunk[65536];
    std::size_t n = 0;
    auto got = testsock::receiveWithin(socket_.fd(), chunk, sizeof chunk,
                                       static_cast<int>(wait.count()), n);
    if (got == testsock::Received::kTimedOut)
      return -1;
    if (got != testsock::Received::kData)
      return 0; // a reset counts as a close here
    buffer_.append(chunk, n);
    return static_cast<long>(n);
  }

  net::Socket socket_;
  std::string buffer_;
};
