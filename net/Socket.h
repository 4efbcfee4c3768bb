#pragma once
// Small RAII pieces over the system's sockets and threads: a socket descriptor, the stop signal
// that wakes every blocking wait of a server's connection threads, and a joinable thread with a
// chosen stack size. The system calls behind them live in net/posix/ and net/windows/.
#include "net/Poll.h"
#include "net/SocketAddress.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace net {

// Owns one socket descriptor and closes it in its destructor. Move-only. Not thread safe.
// Windows' SOCKET handles travel as int too: kernel handles keep only 32 significant bits, so
// that 32- and 64-bit programs can share them, and a handle sign-extended back is the same.
class Socket {
public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket &&other) noexcept : fd_(other.release()) {}
  Socket &operator=(Socket &&other) noexcept;
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  ~Socket() { reset(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

// TCP_NODELAY on every connected socket (they are made non-blocking and close-on-exec).
void prepareConnectedSocket(int fd);
// TCP keepalive probes after idleSeconds without traffic (the system's interval and count
// after that), so that a peer that vanished without a FIN is noticed on a quiet connection.
void enableKeepAlive(int fd, int idleSeconds);
// The bytes a full segment of this connection carries now (its MSS, which on loopback grows
// with the peer's window), or 0 where the system does not tell.
int segmentSize(int fd);
// The connection's smoothed round-trip time in microseconds (measured from the handshake on),
// or -1 where the system does not tell.
long roundTripMicros(int fd);
// A receive buffer of `bytes` for the socket (the system may double it for its own
// bookkeeping); the system no longer grows it on its own.
void setReceiveBuffer(int fd, int bytes);

// A level-triggered wake-up: once Signal() is called, fd() stays readable and Signalled() true.
// One per server activation, shared by all its connection threads. Thread safe.
class StopSignal {
public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;

  void Signal();
  bool Signalled() const { return signalled_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

private:
  int fd_ = -1;      // the end every wait watches
  int writeFd_ = -1; // the end Signal() writes to, where the wake-up is a connected pair
  std::atomic<bool> signalled_{false};
};

// The stop signal of the server whose connection thread is running on this thread, if any.
// Every blocking wait in this layer also waits on it and throws EIdStopped when it fires, so
// outbound clients made on a connection thread are interrupted by deactivation as well.
std::shared_ptr<StopSignal> currentStopSignal();
// Sets the calling thread's stop signal until the returned guard is destroyed.
class ScopedStopSignal {
public:
  explicit ScopedStopSignal(std::shared_ptr<StopSignal> signal);
  ~ScopedStopSignal();
  ScopedStopSignal(const ScopedStopSignal &) = delete;
  ScopedStopSignal &operator=(const ScopedStopSignal &) = delete;

private:
  std::shared_ptr<StopSignal> previous_;
};

// A thread with a modest stack of its own, joined by its destructor if still joinable; where
// this layer maps the stack itself, it is unmapped at the join. Move-only.
class Thread {
public:
  Thread() = default;
  Thread(std::function<void()> body, std::size_t stackSize);
  Thread(Thread &&other) noexcept;
  Thread &operator=(Thread &&other) noexcept;
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;
  ~Thread() { join(); }

  bool joinable() const { return started_; }
  void join();

private:
  std::uintptr_t handle_ = 0; // the system's thread id or handle
  bool started_ = false;
  // The stack's mapping, guard page included; unmapped once the thread is joined.
  void *stack_ = nullptr;
  std::size_t stackMapped_ = 0;
};

// Raises the soft limit on open descriptors to the hard limit, so that the number of
// connections is bounded by the machine rather than by the usual soft limit of 1024. Call once,
// at start. Nothing to raise where the system has no such limit.
void raiseOpenFileLimit();

// Stack size for connection threads; larger under sanitizers, which need room for redzones.
std::size_t connectionStackSize();

// An IPv4 or IPv6 socket address as text (dotted decimal for IPv4) and port.
void addressText(const sockaddr_storage &address, std::string &ip, int &port);
// The socket address of an IPv4 (dotted decimal) or IPv6 address in text and a port; false,
// with nothing filled, when the text is neither.
bool addressFromText(const std::string &ip, int port, sockaddr_storage &address, socklen_t &length);
// An address and port as people write them in URLs and logs: "192.0.2.7:80", "[2001:db8::5]:80".
std::string endpointText(const std::string &ip, int port);
// The socket's own (peer false) or its peer's address; ip and port stay as they were on failure.
void socketAddress(int fd, bool peer, std::string &ip, int &port);

// Whether a connection to `address` would reach this machine: a loopback or unspecified
// address, or one of its interfaces' addresses (the system lets a socket bind to it). An
// IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
bool isLocalAddress(const sockaddr_storage &address);
// The port of an IPv4 or IPv6 socket address; 0 for other families.
int addressPort(const sockaddr_storage &address);

// Waits until fd is ready for `want` (kReadable/kWritable), the stop signal fires (throws
// EIdStopped) or timeoutMs passes (-1: no limit). Returns false on time-out.
bool waitFor(int fd, short want, int timeoutMs, const StopSignal *stop);
// The same, while `watch` is watched (nothing more when its fd is -1): a watched peer that has
// left (see PeerWatch) ends the wait with EIdPeerLeft.
bool waitFor(int fd, short want, int timeoutMs, const StopSignal *stop, PeerWatch &watch);

} // namespace net
