// The skeleton of the benchmark's loopback servers (bench_echo, bench_source): a non-blocking
// listener on 127.0.0.1 and one epoll set, served on one thread until the process is killed,
// and the main() that starts one and prints "port N". A server says what becomes of a new
// client and of a client's events.
#pragma once

#include "BenchNet.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <sys/epoll.h>

namespace bench {

class EpollServer {
public:
  EpollServer(const char *name, uint16_t port)
      : name_(name), listener_(listenLoopback(port)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_.valid())
      throw sysError("epoll_create1");
    watch(listener_.get(), EPOLLIN, EPOLL_CTL_ADD);
  }
  virtual ~EpollServer() = default;
  EpollServer(const EpollServer &) = delete;
  EpollServer &operator=(const EpollServer &) = delete;

  uint16_t port() const { return localPort(listener_.get()); }

  void run() {
    std::vector<epoll_event> events(1024);
    for (;;) {
      int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR)
        throw sysError("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const epoll_event &ev = events[static_cast<size_t>(i)];
        if (ev.data.fd == listener_.get())
          acceptAll();
        else
          serve(ev.data.fd, ev.events);
      }
    }
  }

protected:
  // Adds fd to the epoll set (EPOLL_CTL_ADD) or changes what it waits for (EPOLL_CTL_MOD).
  void watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.get(), op, fd, &ev) < 0)
      throw sysError("epoll_ctl");
  }

  // A client just accepted (non-blocking): the server keeps it and watches it.
  virtual void adopt(Fd client) = 0;
  // Events on a client's descriptor. Closing a descriptor drops it from the epoll set.
  virtual void serve(int fd, uint32_t events) = 0;

private:
  void acceptAll() {
    for (;;) {
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the waiting client stays in the backlog and is retried on the
        // next wake-up, which is what the tunnel count should then show.
        if (errno == EMFILE || errno == ENFILE)
          std::fprintf(stderr, "%s: accept: %s\n", name_, std::strerror(errno));
        return;
      }
      adopt(Fd(fd));
    }
  }

  const char *name_;
  Fd listener_;
  Fd epoll_;
};

// main() of such a server: `NAME [PORT]`, PORT 0 or none picks a free one.
template <class Server> int serveMain(const char *name, int argc, char **argv) {
  try {
    raiseFileLimit();
    Server server(name, argc > 1 ? static_cast<uint16_t>(std::stoul(argv[1])) : 0);
    std::printf("port %u\n", server.port());
    std::fflush(stdout);
    server.run();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
  }
  return 1;
}

} // namespace bench
