// Sockets, threads, memory and files on POSIX systems (Linux): descriptors closed with close(),
// an eventfd as the stop signal, thread stacks mapped by this layer and unmapped at the join,
// the glibc allocator's trim, O_TMPFILE for spilled bodies.
#include "net/Socket.h"

#include "net/IdException.h"
#include "net/Platform.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <linux/sockios.h>

EIdSocketError::EIdSocketError(int error)
    : EIdException("Socket Error # " + std::to_string(error) + "\n" + std::strerror(error)),
      LastError(error) {}

namespace net {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

const int kErrorConnectionRefused = ECONNREFUSED;
const int kErrorInvalidArgument = EINVAL;
const int kErrorNoAddress = EAI_NONAME;
const int kErrorConnectionReset = ECONNRESET;
const int kErrorAddressInUse = EADDRINUSE;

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

int segmentSize(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &size, &length) == 0 ? size : 0;
}

long roundTripMicros(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
    return -1;
  return static_cast<long>(info.tcpi_rtt);
}

void setReceiveBuffer(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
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
  pthread_t handle{};
  int rc = pthread_create(&handle, &attr, runThreadBody, heapBody.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ::munmap(std::exchange(stack_, nullptr), stackMapped_);
    throw EIdSocketError(rc, "Could not start a thread: " + std::string(std::strerror(rc)));
  }
  heapBody.release(); // the thread owns it now
  handle_ = static_cast<std::uintptr_t>(handle);
  started_ = true;
}

void Thread::join() {
  if (started_) {
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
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

long bytesWaiting(int fd) {
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0)
    return -1;
  return waiting;
}

void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void resetOnClose(int fd) {
  linger reset{1, 0}; // a close with a zero linger time sends a reset
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

int unsentBytes(int fd, bool notYetSent) {
  int unsent = 0;
  if (::ioctl(fd, notYetSent ? SIOCOUTQNSD : SIOCOUTQ, &unsent) != 0)
    return 0;
  if (notYetSent)
    return unsent;
  // Only TCP turns a close with unread input into a reset; a local stream socket keeps what it
  // sent for the peer to read (there, the queue the ioctl reports is the peer's unread input).
  int domain = 0;
  socklen_t length = sizeof domain;
  if (unsent != 0 && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
      domain == AF_UNIX)
    return 0;
  return unsent;
}

int socketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

Socket bindListener(const sockaddr_storage &address, socklen_t length, int backlog,
                    bool shareAddress, int &error) {
  Socket s(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  error = s.valid() ? 0 : errno;
  if (!s.valid())
    return {};
  int one = 1;
  // Whatever net.ipv6.bindv6only says: an IPv4 listener on the same port is a socket of its own.
  if (address.ss_family == AF_INET6)
    ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // On this platform SO_REUSEADDR only lets a listener bind over connections of an earlier run
  // still in TIME_WAIT (so a restart on the same port works at once); it never lets two live
  // listeners share a port. Sharing is what ReuseSocket asks for.
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (shareAddress)
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
      (backlog >= 0 && ::listen(s.fd(), backlog) != 0)) {
    error = errno;
    return {};
  }
  return s;
}

int acceptClient(int listenFd, sockaddr_storage &peer, AcceptFailure &failure) {
  socklen_t peerLength = sizeof peer;
  int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &peerLength,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    failure = AcceptFailure::kNone;
    return fd;
  }
  int err = errno;
  if (err == EMFILE || err == ENFILE)
    failure = AcceptFailure::kOutOfDescriptors;
  // EAGAIN: the client went away, or a server sharing the port took it.
  else if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK)
    failure = AcceptFailure::kTransient;
  else
    failure = AcceptFailure::kOther; // ENOBUFS, ENOMEM and the like
  return -1;
}

Socket reserveDescriptor() { return Socket(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

Socket openStreamSocket(int family, int &error) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  error = s.valid() ? 0 : errno;
  return s;
}

int startConnect(int fd, const sockaddr_storage &address, socklen_t length) {
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0)
    return 0;
  return errno == EINPROGRESS ? -1 : errno;
}

void tuneAllocator() {
#ifdef __GLIBC__
  // By default the allocator raises its threshold for mapping large blocks on their own to the
  // largest block freed so far, and its threshold for trimming a heap to twice that. After one
  // body of a few megabytes, every per-thread heap may then keep megabytes of free space at its
  // top, which neither free() nor malloc_trim() gives back (the latter only trims free blocks
  // inside a heap). A fixed threshold at the usual start value keeps large blocks mapped on
  // their own and returned when freed, and each heap's top trimmed past 128 KiB.
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
#endif
}

// Under a sanitizer the program's memory comes from the sanitizer's own allocator: glibc's
// heaps hold next to nothing to trim, and trimming them while connection threads exit aborted
// about one test run in thirty under AddressSanitizer (glibc's assertion on a thread's arena
// count, as the thread released it).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define CALVORAN_TRIM_HEAPS 1
#endif

bool canReturnFreeMemory() {
#ifdef CALVORAN_TRIM_HEAPS
  return true;
#else
  return false;
#endif
}

void returnFreeMemory() {
#ifdef CALVORAN_TRIM_HEAPS
  ::malloc_trim(0);
#endif
}

int openTemporaryFile() {
  const char *dir = std::getenv("TMPDIR");
  // O_TMPFILE: the file has no name at all, so nothing is left behind on any path.
  int fd = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0)
    throw EIdSocketError(errno,
                         "Could not create a temporary file: " + std::string(std::strerror(errno)));
  return fd;
}

void closeFile(int fd) { ::close(fd); }

std::size_t readFileAt(int fd, char *into, std::size_t count, std::int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw EIdSocketError(errno);
    return static_cast<std::size_t>(n);
  }
}

void writeFileAt(int fd, const char *data, std::size_t count, std::int64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd, data + done, count - done,
                         static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw EIdSocketError(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

void resizeFile(int fd, std::int64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw EIdSocketError(errno);
}

bool bindsDatagram(const sockaddr_storage &address, socklen_t length) {
  Socket probe(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return probe.valid() &&
         ::bind(probe.fd(), reinterpret_cast<const sockaddr *>(&address), length) == 0;
}

} // namespace net
