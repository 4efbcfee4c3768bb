// bench_source [PORT]: byte source on 127.0.0.1 for the tunnel bulk row of the benchmark.
// Streams bytes to every client from the moment it connects until the client closes; what the
// client sends is read and dropped. One thread, one epoll set. Prints "port N" once listening
// and runs until killed.
#include "EpollServer.h"

#include <unordered_map>
#include <vector>

namespace {

// Large writes keep the system-call count per byte low, so the source is never the bottleneck.
constexpr size_t kChunk = 256 * 1024;

class ByteSource : public bench::EpollServer {
public:
  ByteSource(const char *name, uint16_t port) : EpollServer(name, port), chunk_(kChunk) {
    for (size_t i = 0; i < chunk_.size(); ++i)
      chunk_[i] = static_cast<char>('a' + i % 26);
  }

private:
  void adopt(bench::Fd client) override {
    int fd = client.get();
    clients_.emplace(fd, std::move(client));
    watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_ADD);
  }

  void serve(int fd, uint32_t events) override {
    if (!stillThere(fd, events))
      clients_.erase(fd); // closing drops it from the epoll set
  }

  // False once the client has gone.
  bool stillThere(int fd, uint32_t events) {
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

  std::vector<char> chunk_;
  std::unordered_map<int, bench::Fd> clients_;
};

} // namespace

int main(int argc, char **argv) { return bench::serveMain<ByteSource>("bench_source", argc, argv); }
