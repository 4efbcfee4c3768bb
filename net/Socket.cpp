#include "net/Socket.h"

#include "net/IdException.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

EIdSocketError::EIdSocketError(int error)
    : EIdException("Socket Error # " + std::to_string(error) + "\n" + std::strerror(error)),
      LastError(error) {}

namespace net {

Socket &Socket::operator=(Socket &&other) noexcept {
  if (this != &other)
    reset(other.release());
  return *this;
}

void Socket::reset(int fd) {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

void prepareConnectedSocket(int fd) {
  // Every receive and send of this layer passes MSG_DONTWAIT, so the descriptor's own blocking
  // mode does not matter and costs no system call here.
  int one = 1;
  // Fails harmlessly on a Unix-domain socket pair, which tests use.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void enableKeepAlive(int fd, int idleSeconds) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0)
    throw EIdSocketError(errno);
}

StopSignal::~StopSignal() { ::close(fd_); }

void StopSignal::Signal() {
  signalled_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  // Never read back: the counter stays non-zero, so fd_ stays readable for every later poll.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

namespace {
thread_local std::shared_ptr<StopSignal> tlsStop;
}

std::shared_ptr<StopSignal> currentStopSignal() { return tlsStop; }

ScopedStopSignal::ScopedStopSignal(std::shared_ptr<StopSignal> signal)
    : previous_(std::exchange(tlsStop, std::move(signal))) {}

ScopedStopSignal::~ScopedStopSignal() { tlsStop = std::move(previous_); }

namespace {
void *runThreadBody(void *arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(arg));
  // send() takes MSG_NOSIGNAL, but splice() to a socket whose peer has gone has no such flag.
  // Blocked here, the signal stays pending on this thread and the call fails with EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  (*body)();
  return nullptr;
}
} // namespace

Thread::Thread(std::function<void()> body, std::size_t stackSize) {
  // The stack is mapped here and unmapped at the join. Stacks that the thread library maps
  // itself go to its cache when their threads end (up to 40 MiB of them), with every page they
  // touched still resident: after a burst of thousands of connections, megabytes stayed.
  const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  stackMapped_ = guard + stackSize;
  void *mapped = ::mmap(nullptr, stackMapped_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) {
    int err = errno;
    throw EIdSocketError(err, "Could not start a thread: " + std::string(std::strerror(err)));
  }
  stack_ = mapped;
  ::mprotect(stack_, guard, PROT_NONE); // an overflow faults instead of writing below
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char *>(stack_) + guard, stackSize);
  auto heapBody = std::make_unique<std::function<void()>>(std::move(body));
  int rc = pthread_create(&handle_, &attr, runThreadBody, heapBody.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ::munmap(std::exchange(stack_, nullptr), stackMapped_);
    throw EIdSocketError(rc, "Could not start a thread: " + std::string(std::strerror(rc)));
  }
  heapBody.release(); // the thread owns it now
  started_ = true;
}

Thread::Thread(Thread &&other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)),
      stack_(std::exchange(other.stack_, nullptr)), stackMapped_(other.stackMapped_) {}

Thread &Thread::operator=(Thread &&other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
    stack_ = std::exchange(other.stack_, nullptr);
    stackMapped_ = other.stackMapped_;
  }
  return *this;
}

void Thread::join() {
  if (started_) {
    pthread_join(handle_, nullptr);
    started_ = false;
  }
  if (stack_) // the thread has ended for good once joined: nothing runs on its stack
    ::munmap(std::exchange(stack_, nullptr), stackMapped_);
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t connectionStackSize() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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

bool isLocalAddress(const sockaddr_storage &address) {
  sockaddr_storage local = address;
  socklen_t length = 0;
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
  Socket probe(::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return probe.valid() && ::bind(probe.fd(), reinterpret_cast<sockaddr *>(&local), length) == 0;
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
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) == 0)
    addressText(address, ip, port);
}

bool waitFor(int fd, short events, int timeoutMs, const StopSignal *stop) {
  pollfd fds[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
  for (;;) {
    if (stop && stop->Signalled())
      throw EIdStopped();
    int n = ::poll(fds, stop ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw EIdSocketError(errno);
    }
    if (stop && (fds[1].revents & POLLIN))
      throw EIdStopped();
    return n > 0;
  }
}

} // namespace net
