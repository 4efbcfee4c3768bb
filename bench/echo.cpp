// bench_echo [PORT]: TCP echo server on 127.0.0.1 for the tunnel rows of the benchmark.
// Every byte a client sends comes back on the same connection. One thread and one epoll set, so
// thousands of idle tunnels cost nothing but descriptors. Prints "port N" once listening and
// runs until killed.
#include "EpollServer.h"

#include <unordered_map>
#include <vector>

namespace {

struct Connection {
  bench::Fd fd;
  std::vector<char> pending; // bytes read but not yet sent back
  size_t sent = 0;
};

constexpr size_t kReadSize = 64 * 1024;

class EchoServer : public bench::EpollServer {
public:
  using EpollServer::EpollServer;

private:
  void adopt(bench::Fd client) override {
    int fd = client.get();
    bench::setNoDelay(fd);
    connections_[fd].fd = std::move(client);
    watch(fd, EPOLLIN, EPOLL_CTL_ADD);
  }

  void serve(int fd, uint32_t) override {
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

  std::unordered_map<int, Connection> connections_;
};

} // namespace

int main(int argc, char **argv) { return bench::serveMain<EchoServer>("bench_echo", argc, argv); }
