// bench_source [PORT]: byte source on 127.0.0.1 for the tunnel bulk row of the benchmark.
// Streams bytes to every client from the moment it connects until the client closes; what the
// client sends is read and dropped. One thread, one epoll set. Prints "port N" once listening
// and runs until killed.
#include "BenchNet.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

namespace {

// Large writes keep the system-call count per byte low, so the source is never the bottleneck.
constexpr size_t kChunk = 256 * 1024;

class ByteSource {
public:
  explicit ByteSource(uint16_t port)
      : listener_(bench::listenLoopback(port)), epoll_(epoll_create1(EPOLL_CLOEXEC)),
        chunk_(kChunk) {
    if (!epoll_.valid())
      throw bench::sysError("epoll_create1");
    for (size_t i = 0; i < chunk_.size(); ++i)
      chunk_[i] = static_cast<char>('a' + i % 26);
    watch(listener_.get(), EPOLLIN);
  }

  uint16_t port() const { return bench::localPort(listener_.get()); }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR)
        throw bench::sysError("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const epoll_event &ev = events[static_cast<size_t>(i)];
        if (ev.data.fd == listener_.get())
          acceptAll();
        else if (!serve(ev.data.fd, ev.events))
          clients_.erase(ev.data.fd); // closing drops it from the epoll set
      }
    }
  }

private:
  void watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) < 0)
      throw bench::sysError("epoll_ctl");
  }

  void acceptAll() {
    for (;;) {
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0)
        return;
      clients_.emplace(fd, bench::Fd(fd));
      watch(fd, EPOLLIN | EPOLLOUT);
    }
  }

  // False once the client has gone.
  bool serve(int fd, uint32_t events) {
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
      char sink[4096];
      ssize_t n = recv(fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    }
    if (events & EPOLLOUT) {
      for (;;) {
        ssize_t n = send(fd, chunk_.data(), chunk_.size(), MSG_NOSIGNAL);
        if (n < 0)
          return errno == EAGAIN || errno == EINTR;
      }
    }
    return true;
  }

  bench::Fd listener_;
  bench::Fd epoll_;
  std::vector<char> chunk_;
  std::unordered_map<int, bench::Fd> clients_;
};

} // namespace

int main(int argc, char **argv) {
  try {
    bench::raiseFileLimit();
    ByteSource source(argc > 1 ? static_cast<uint16_t>(std::stoul(argv[1])) : 0);
    std::printf("port %u\n", source.port());
    std::fflush(stdout);
    source.run();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_source: %s\n", e.what());
    return 1;
  }
}
