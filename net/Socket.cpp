/*
 * Backs the declarations of net/Socket.h with portable code: a per-thread stop-signal slot that
 * ScopedStopSignal swaps in and restores, the move operations of Socket and Thread, conversions
 * between sockaddr_storage and text, and waits built on pollSockets. The watched waitFor loops
 * over pollSockets with a second entry for the watched connection. A reset there ends the wait at
 * once; its FIN only starts a grace period, which ends it with EIdPeerLeft once that much silence
 * has passed. Whether a FIN was seen is kept in the caller's PeerWatch, so the grace period
 * carries over into later waits.
 */
#include "net/Socket.h"

#include "net/IdException.h"
#include "net/Platform.h"
#include "net/Poll.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace net {

namespace {
// Empty on every new thread; only ScopedStopSignal sets it, so nested guards restore the outer
// signal in reverse order.
thread_local std::shared_ptr<StopSignal> tlsStop;
}

std::shared_ptr<StopSignal> currentStopSignal() { return tlsStop; }

ScopedStopSignal::ScopedStopSignal(std::shared_ptr<StopSignal> signal)
    : previous_(std::exchange(tlsStop, std::move(signal))) {}

ScopedStopSignal::~ScopedStopSignal() { tlsStop = std::move(previous_); }

Socket &Socket::operator=(Socket &&other) noexcept {
  // reset closes the descriptor held now before taking the other's; the other is left holding -1.
  if (this != &other)
    reset(other.release());
  return *this;
}

Thread::Thread(Thread &&other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)),
      stack_(std::exchange(other.stack_, nullptr)), stackMapped_(other.stackMapped_) {}

Thread &Thread::operator=(Thread &&other) noexcept {
  if (this != &other) {
    // The thread this object already owns is joined first, so it ends and its stack is released
    // before the handle is overwritten.
    join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
    stack_ = std::exchange(other.stack_, nullptr);
    stackMapped_ = other.stackMapped_;
  }
  return *this;
}

Socket bindListener(const sockaddr_storage &address, socklen_t length, int backlog,
                    bool shareAddress) {
  // For callers that need no error code; the code is dropped.
  int error = 0;
  return bindListener(address, length, backlog, shareAddress, error);
}

std::size_t connectionStackSize() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // 2u << 20 is 2 MiB and 256u << 10 is 256 KiB; GCC announces sanitizers with macros, Clang
  // through __has_feature.
  return 2u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 2u << 20;
#else
  return 256u << 10;
#endif
#else
  return 256u << 10;
#endif
}

void addressText(const sockaddr_storage &address, std::string &ip, int &port) {
  // Zeroed, so a family other than IPv4 or IPv6 leaves ip empty and port unchanged.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto &in4 = reinterpret_cast<const sockaddr_in &>(address);
    ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    port = ntohs(in4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

bool addressFromText(const std::string &ip, int port, sockaddr_storage &address,
                     socklen_t &length) {
  // Built in a local copy and copied out only on success, so a text that parses as neither family
  // leaves address and length untouched.
  sockaddr_storage storage{};
  auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
  auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
  // The cast keeps the low 16 bits: a port of 70000 becomes 4464.
  const auto networkPort = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = networkPort;
    length = sizeof in4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = networkPort;
    length = sizeof in6;
  } else {
    return false;
  }
  address = storage;
  return true;
}

std::string endpointText(const std::string &ip, int port) {
  // A colon marks IPv6, which needs brackets: "::1" and 443 give "[::1]:443".
  const std::string text = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
  return text + ":" + std::to_string(port);
}

bool isLocalAddress(const sockaddr_storage &address) {
  sockaddr_storage local = address;
  socklen_t length = 0;
  if (local.ss_family == AF_INET6) {
    // ::ffff:a.b.c.d reaches the IPv4 address a.b.c.d.
    constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
    if (std::memcmp(&in6.sin6_addr, kMapped, sizeof kMapped) == 0) {
      local = {};
      auto &in4 = reinterpret_cast<sockaddr_in &>(local);
      in4.sin_family = AF_INET;
      std::memcpy(&in4.sin_addr, reinterpret_cast<const std::uint8_t *>(&in6.sin6_addr) + 12, 4);
    }
  }
  // Port 0 lets the bind take any free port, so only the address decides the answer.
  if (local.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in &>(local).sin_port = 0;
    length = sizeof(sockaddr_in);
  } else if (local.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6 &>(local).sin6_port = 0;
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  // A datagram socket: binding it takes no connection and no listening port from anyone.
  return bindsDatagram(local, length);
}

int addressPort(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
  return 0;
}

void socketAddress(int fd, bool peer, std::string &ip, int &port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto *raw = reinterpret_cast<sockaddr *>(&address);
  // getpeername fails on a socket that is not connected, leaving ip and port as they were.
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) == 0)
    addressText(address, ip, port);
}

bool waitFor(int fd, short want, int timeoutMs, const StopSignal *stop) {
  PollEntry entry{fd, want, 0};
  // Any bit in got counts, kFailed included, so a failed socket returns true and the caller meets
  // the error on its next call.
  return pollSockets(&entry, 1, timeoutMs, stop) > 0;
}

bool waitFor(int fd, short want, int timeoutMs, const StopSignal *stop, PeerWatch &watch) {
  if (watch.fd < 0)
    return waitFor(fd, want, timeoutMs, stop);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      timeoutMs < 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(timeoutMs);
  // A FIN seen by an earlier wait: this wait's silence is timed from its start.
  std::optional<Clock::time_point> abandonAt;
  // closedSending survives across calls, so a later wait measures the grace period from its own
  // start.
  if (watch.closedSending)
    abandonAt = start + std::chrono::milliseconds(watch.graceMs);
  for (;;) {
    // Once the FIN is seen only a reset or a hang-up is reported: POLLRDHUP would hold.
    PollEntry entries[2] = {
        {fd, want, 0}, {watch.fd, static_cast<short>(watch.closedSending ? 0 : kPeerClosed), 0}};
    // The earlier of the caller's deadline and the end of the grace period.
    const Clock::time_point wake = abandonAt ? std::min(end, *abandonAt) : end;
    int timeout = -1;
    if (wake != Clock::time_point::max())
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count(), 0, 1 << 30));
    pollSockets(entries, 2, timeout, stop);
    // Checked before the socket's own readiness, so a reset of the watched connection wins even
    // when fd is ready.
    if (entries[1].got & kFailed)
      throw EIdPeerLeft();
    if (entries[0].got)
      return true;
    const Clock::time_point now = Clock::now();
    if ((entries[1].got & kPeerClosed) && !watch.closedSending) {
      watch.closedSending = true;
      // Example: graceMs 500, timeoutMs 2000 and a FIN at 100 ms throw EIdPeerLeft at 600 ms
      // unless fd becomes ready first.
      abandonAt = now + std::chrono::milliseconds(watch.graceMs);
    }
    // When both points have passed, leaving wins over the time-out.
    if (abandonAt && now >= *abandonAt)
      throw EIdPeerLeft();
    if (now >= end)
      return false;
  }
}

} // namespace net
