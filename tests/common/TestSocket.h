#pragma once
// Loopback sockets for tests that play the peer, the same on every platform: built on net/'s own
// calls, so no test speaks to the system's socket API itself. Every wait is bounded.
#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "net/Platform.h"
#include "net/Poll.h"
#include "net/Socket.h"
#include "tests/common/Platform.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace testsock {

// Binds (and with listen, listens on) ip:0; the socket and the port it got, or an invalid
// socket and 0. Without listen, the socket is bound and never listens: connects are refused.
inline std::pair<net::Socket, int> bindLoopback(const char *ip, bool listen = true) {
  sockaddr_storage storage{};
  auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
  auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
  socklen_t length = sizeof in4;
  if (::inet_pton(AF_INET, ip, &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, ip, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    length = sizeof in6;
  } else {
    throw std::runtime_error("bad test address");
  }
  net::Socket s = net::bindListener(storage, length, listen ? 16 : -1, false);
  if (!s.valid())
    return {net::Socket(), 0};
  std::string boundIp;
  int port = 0;
  net::socketAddress(s.fd(), false, boundIp, port);
  return {std::move(s), port};
}

// 127.0.0.1:port as a socket address (its length is that of a sockaddr_in).
inline sockaddr_storage loopbackAddress(int port) {
  sockaddr_storage storage{};
  auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
  in4.sin_family = AF_INET;
  in4.sin_port = htons(static_cast<std::uint16_t>(port));
  in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return storage;
}

// A client socket connected to 127.0.0.1:port (non-blocking, as net/ makes them).
inline net::Socket connectLoopback(int port) {
  try {
    return connectTo("127.0.0.1", port, nullptr);
  } catch (const EIdException &) {
    throw std::runtime_error("test client: connect failed");
  }
}

// Accepts one client within timeoutMs; an invalid socket when none came.
inline net::Socket acceptWithin(int listenFd, int timeoutMs) {
  net::PollEntry entry{listenFd, net::kReadable, 0};
  if (net::pollSockets(&entry, 1, timeoutMs, nullptr) <= 0)
    return {};
  sockaddr_storage peer{};
  net::AcceptFailure failure{};
  return net::Socket(net::acceptClient(listenFd, peer, failure));
}

// Both ends of one loopback TCP connection.
inline std::pair<net::Socket, net::Socket> socketPair() {
  auto [listener, port] = bindLoopback("127.0.0.1");
  if (!listener.valid())
    throw std::runtime_error("test pair: cannot listen");
  net::Socket client = connectLoopback(port);
  net::Socket server = acceptWithin(listener.fd(), 5000);
  if (!server.valid())
    throw std::runtime_error("test pair: nothing to accept");
  return {std::move(server), std::move(client)};
}

inline int localPort(int fd) {
  std::string ip;
  int port = 0;
  net::socketAddress(fd, false, ip, port);
  return port;
}

// Whether fd becomes ready for `want` within timeoutMs.
inline bool readyWithin(int fd, short want, int timeoutMs) {
  net::PollEntry entry{fd, want, 0};
  return net::pollSockets(&entry, 1, timeoutMs, nullptr) > 0;
}

// Whether a socket whose receive just returned 0 was reset rather than closed. Wine's receive
// returns 0 after a reset as after a FIN; its poll still tells them apart (POLLERR).
inline bool resetSeen(int fd) {
  if (net::socketError(fd) == net::kErrorConnectionReset)
    return true;
  if (!testplatform::kWindows)
    return false;
  net::PollEntry entry{fd, 0, 0};
  return net::pollSockets(&entry, 1, 0, nullptr) > 0 && (entry.got & net::kFailed);
}

enum class Received { kData, kClosed, kReset, kTimedOut, kFailed };

// One receive, waiting at most timeoutMs for something to arrive; `count` is what came.
inline Received receiveWithin(int fd, char *into, std::size_t size, int timeoutMs,
                              std::size_t &count) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  count = 0;
  for (;;) {
    int error = 0;
    long n = net::receiveNow(fd, into, size, error);
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      return Received::kData;
    }
    if (n == 0)
      return resetSeen(fd) ? Received::kReset : Received::kClosed;
    if (error == net::kErrorConnectionReset)
      return Received::kReset;
    if (error != 0)
      return Received::kFailed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return Received::kTimedOut;
    readyWithin(fd, net::kReadable, static_cast<int>(left.count()));
  }
}

// Sends every byte, waiting at most timeoutMs for room; false when the peer has gone or takes
// nothing within the limit.
inline bool sendWithin(int fd, std::string_view bytes, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!bytes.empty()) {
    int error = 0;
    long n = net::sendNow(fd, bytes.data(), bytes.size(), error);
    if (n < 0)
      return false;
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    readyWithin(fd, net::kWritable, static_cast<int>(left.count()));
  }
  return true;
}

} // namespace testsock
