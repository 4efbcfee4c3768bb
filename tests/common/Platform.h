#pragma once
// Which platform the tests run on, for the few that skip where a facility is missing, and the
// descriptor limit where there is one.
#include <cstddef>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

namespace testplatform {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// How many descriptors this process may open; Windows sets no such limit on sockets.
inline std::size_t descriptorLimit() {
#if defined(_WIN32)
  return 1u << 20;
#else
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
#endif
}

// Whether keepalive is on for a socket, and with `idle` the seconds without traffic before its
// first probe; false in `idleKnown` where the system does not report it (Wine).
inline bool keepAliveOn(int fd, int &idle, bool &idleKnown) {
  int on = 0;
  idle = 0;
#if defined(_WIN32)
  // TCP_KEEPALIVE (3), which older headers leave out, is the idle time in seconds.
  constexpr int kTcpKeepAlive = 3;
  SOCKET s = static_cast<SOCKET>(static_cast<long long>(fd));
  int size = sizeof on;
  ::getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char *>(&on), &size);
  size = sizeof idle;
  idleKnown =
      ::getsockopt(s, IPPROTO_TCP, kTcpKeepAlive, reinterpret_cast<char *>(&idle), &size) == 0;
#else
  socklen_t size = sizeof on;
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size);
  idleKnown = ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size) == 0;
#endif
  return on != 0;
}

} // namespace testplatform
