// Socket helpers shared by the benchmark tools: an owning descriptor, loopback listeners and
// outbound connections. Plain POSIX, no dependency on the proxy's own libraries, so the tools
// measure the proxies and not our socket layer. Everything here is for one thread at a time.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace bench {

// Owns one file descriptor and closes it once; move-only.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

inline std::runtime_error sysError(const std::string &what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

struct HostPort {
  std::string host;
  std::string port;
};

// "127.0.0.1:8080" -> {"127.0.0.1", "8080"}; the last colon separates the port.
inline HostPort parseHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    throw std::runtime_error("expected HOST:PORT, got '" + std::string(text) + "'");
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Thousands of tunnels need thousands of descriptors; the soft limit is usually 1024.
inline void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

inline void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw sysError("fcntl");
}

inline void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A blocking call that waits longer than this fails instead of hanging the benchmark.
inline void setTimeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Listens on 127.0.0.1:port (0 picks a free port) with a non-blocking socket.
inline Fd listenLoopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    throw sysError("socket");
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
    throw sysError("bind");
  if (::listen(fd.get(), SOMAXCONN) < 0)
    throw sysError("listen");
  return fd;
}

inline uint16_t localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
    throw sysError("getsockname");
  return ntohs(addr.sin_port);
}

// Resolves numerically-or-by-name to the first IPv4/IPv6 stream address.
inline sockaddr_storage resolve(const HostPort &where, socklen_t &len) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found);
  if (rc != 0)
    throw std::runtime_error("cannot resolve " + where.host + ": " + gai_strerror(rc));
  sockaddr_storage addr{};
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  len = found->ai_addrlen;
  freeaddrinfo(found);
  return addr;
}

// A blocking connection with bounded waits.
inline Fd connectTo(const HostPort &where, int timeoutSeconds) {
  socklen_t len = 0;
  sockaddr_storage addr = resolve(where, len);
  Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    throw sysError("socket");
  setTimeouts(fd.get(), timeoutSeconds);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) < 0)
    throw sysError("connect to " + where.host + ":" + where.port);
  return fd;
}

// Sends all of data or throws.
inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw sysError("send");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

} // namespace bench
