// bench_echo [PORT]: TCP echo server on 127.0.0.1 for the tunnel rows of the benchmark.
// Every byte a client sends comes back on the same connection. One thread and one epoll set, so
// thousands of idle tunnels cost nothing but descriptors. Prints "port N" once listening and
// runs until killed.
#include "BenchNet.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

namespace {

struct Connection {
  bench::Fd fd;
  std::vector<char> pending; // bytes read but not yet sent back
  size_t sent = 0;
};

constexpr size_t kReadSize = 64 * 1024;

class EchoServer {
public:
  explicit EchoServer(uint16_t port)
      : listener_(bench::listenLoopback(port)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_.valid())
      throw bench::sysError("epoll_create1");
    watch(listener_.get(), EPOLLIN, EPOLL_CTL_ADD);
  }

  uint16_t port() const { return bench::localPort(listener_.get()); }

  void run() {
    std::vector<epoll_event> events(1024);
    for (;;) {
      int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR)
        throw bench::sysError("epoll_wait");
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listener_.get())
          acceptAll();
        else
          serve(fd);
      }
    }
  }

private:
  void watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.get(), op, fd, &ev) < 0)
      throw bench::sysError("epoll_ctl");
  }

  void acceptAll() {
    for (;;) {
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the waiting client stays in the backlog and is retried on the
        // next wake-up, which is what the tunnel count should then show.
        if (errno == EMFILE || errno == ENFILE)
          std::fprintf(stderr, "bench_echo: accept: %s\n", std::strerror(errno));
        return;
      }
      bench::setNoDelay(fd);
      connections_[fd].fd = bench::Fd(fd);
      watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
  }

  void serve(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end())
      return;
    Connection &c = it->second;
    bool alive = c.pending.empty() ? echo(c) : flush(c);
    if (!alive)
      connections_.erase(it); // closing the fd also drops it from the epoll set
  }

  // Reads once and sends it straight back; whatever the peer will not take yet waits in
  // pending, and reading stops until it has gone, so a slow reader cannot grow our memory.
  bool echo(Connection &c) {
    char buf[kReadSize];
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
    if (n == 0)
      return false;
    if (n < 0)
      return errno == EAGAIN || errno == EINTR;
    ssize_t sent = send(c.fd.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN)
        return false;
      sent = 0;
    }
    if (sent < n) {
      c.pending.assign(buf + sent, buf + n);
      c.sent = 0;
      watch(c.fd.get(), EPOLLOUT, EPOLL_CTL_MOD);
    }
    return true;
  }

  bool flush(Connection &c) {
    ssize_t n =
        send(c.fd.get(), c.pending.data() + c.sent, c.pending.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0)
      return errno == EAGAIN || errno == EINTR;
    c.sent += static_cast<size_t>(n);
    if (c.sent == c.pending.size()) {
      c.pending.clear();
      watch(c.fd.get(), EPOLLIN, EPOLL_CTL_MOD);
    }
    return true;
  }

  bench::Fd listener_;
  bench::Fd epoll_;
  std::unordered_map<int, Connection> connections_;
};

} // namespace

int main(int argc, char **argv) {
  try {
    bench::raiseFileLimit();
    EchoServer server(argc > 1 ? static_cast<uint16_t>(std::stoul(argv[1])) : 0);
    std::printf("port %u\n", server.port());
    std::fflush(stdout);
    server.run();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_echo: %s\n", e.what());
    return 1;
  }
}
