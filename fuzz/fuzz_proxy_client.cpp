// Arbitrary bytes from a client to a running proxy over loopback: request lines, header blocks,
// bodies, NUL and 8-bit bytes, over-long lines. Whatever arrives, the proxy must not crash, and
// once the client has sent everything and shut its side, the proxy must close the connection
// within a bound (it never hangs). A loopback origin answers every request it gets.
// Run it where only loopback exists (unshare -n), so that a target naming an outside address
// fails at once instead of waiting for the operating system's connect time-out.
#include "net/IdTCPClient.h"
#include "proxy/IdHTTPProxyServer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kOriginPort = 18999;

struct Servers {
  Servers() {
    // A fixed port, so the seed requests reach it; in a fresh network namespace it is free.
    origin.Bindings().push_back({"127.0.0.1", kOriginPort});
    origin.OnExecute = [](TIdContext &c) {
      auto &io = c.Connection().IOHandler();
      std::vector<std::string> lines;
      io.CaptureLines(lines);
      io.Write("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
      c.Connection().CloseConnection();
    };
    origin.SetActive(true);
    proxy.Bindings().push_back({"127.0.0.1", 0});
    proxy.SetActive(true);
    std::fprintf(stderr, "origin on 127.0.0.1:%d, proxy on 127.0.0.1:%d\n",
                 origin.Bindings()[0].Port, proxy.Bindings()[0].Port);
  }
  TIdTCPServer origin;
  TIdHTTPProxyServer proxy;
};

Servers &servers() {
  static Servers s;
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Servers &s = servers();
  net::Socket client = connectTo("127.0.0.1", s.proxy.Bindings()[0].Port, nullptr);
  // The peer may stop reading (a tunnel to a closed side): send without blocking for ever.
  const char *bytes = reinterpret_cast<const char *>(data);
  std::size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char sink[65536];
  while (sent < size && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::send(client.fd(), bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return 0; // the proxy closed first: fine
    // Read what comes back meanwhile so neither side stalls on a full buffer.
    pollfd p{client.fd(), POLLIN | POLLOUT, 0};
    ::poll(&p, 1, 50);
    if (p.revents & POLLIN) {
      ssize_t got = ::recv(client.fd(), sink, sizeof sink, MSG_DONTWAIT);
      if (got == 0)
        return 0;
    }
  }
  ::shutdown(client.fd(), SHUT_WR);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "the proxy kept the connection open after the client finished\n");
      std::abort();
    }
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    ssize_t got = ::recv(client.fd(), sink, sizeof sink, 0);
    if (got <= 0)
      return 0;
  }
}
