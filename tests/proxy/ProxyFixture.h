#pragma once
// Loopback pieces for the proxy's end-to-end tests: the proxy set up as the application sets it
// up, scripted origin servers that record every byte they receive, and raw clients. Each call
// that waits for a peer waits at most kLimit, so a test that expects bytes that never come
// fails instead of hanging. A Peer belongs to one thread; an Origin runs its scripts on a
// thread of its own and joins it in its destructor.
#include "net/Socket.h"
#include "proxy/IdHTTPProxyServer.h"
#include "tests/common/Loopback.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <vector>

namespace proxytest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 5s;

// Every `key` in text replaced by `value` (rows write "{origin}" for the origin's host:port).
inline std::string substitute(std::string text, std::string_view key, const std::string &value) {
  for (std::size_t at; (at = text.find(key)) != std::string::npos;)
    text.replace(at, key.size(), value);
  return text;
}

// A message as the proxy passes it on: "Connection: close" ends its (first) head, since the
// proxy closes after every request.
inline std::string closing(std::string message) {
  auto end = message.find("\r\n\r\n");
  return end == std::string::npos ? message : message.insert(end + 2, "Connection: close\r\n");
}

// n bytes of every value, in an order that differs with the seed.
inline std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

// Binds (and with listen, listens on) ip:0; the socket and the port it got.
inline std::pair<net::Socket, int> bindLoopback(const char *ip, bool listen) {
  sockaddr_storage storage{};
  auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
  auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
  socklen_t length = sizeof in4;
  if (::inet_pton(AF_INET, ip, &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, ip, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    length = sizeof in6;
  } else {
    throw std::runtime_error("bad test address");
  }
  net::Socket s(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(s.fd(), reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
      (listen && ::listen(s.fd(), 16) != 0) ||
      ::getsockname(s.fd(), reinterpret_cast<sockaddr *>(&storage), &length) != 0)
    return {net::Socket(), 0};
  return {std::move(s), ntohs(storage.ss_family == AF_INET ? in4.sin_port : in6.sin6_port)};
}

// One end of a test connection: a blocking socket whose receives and sends are bounded.
class Peer {
public:
  explicit Peer(net::Socket socket) : socket_(std::move(socket)) {
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kLimit).count(), 0};
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  static Peer connectTo(int port) { return Peer(connectLoopback(port)); }

  // False when the peer has gone or takes nothing within the limit.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Until `marker` has been received (searched from `from`); false on a close or the limit.
  bool readUntil(std::string_view marker, std::size_t from = 0) {
    return readWhile([&] { return received.find(marker, from) == std::string::npos; });
  }
  // Until at least `count` bytes have been received in all.
  bool readCount(std::size_t count) {
    return readWhile([&] { return received.size() < count; });
  }
  // Until the peer closes; false when it has not closed within the limit.
  bool readToClose() {
    readWhile([] { return true; });
    return closed;
  }
  void shutdownWrite() { ::shutdown(socket_.fd(), SHUT_WR); }
  void close() { socket_.reset(); }
  int fd() const { return socket_.fd(); }

  std::string received; // every byte received so far
  bool closed = false;  // the peer closed (or reset) the connection
  bool reset = false;   // the peer reset the connection

private:
  template <class More> bool readWhile(More more) {
    auto deadline = Clock::now() + kLimit;
    char chunk[65536];
    while (more()) {
      if (closed || Clock::now() > deadline)
        return false;
      ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
      if (n > 0)
        received.append(chunk, static_cast<std::size_t>(n));
      else if (n == 0 || errno == ECONNRESET) {
        closed = true;
        reset = n < 0;
      } else if (errno != EINTR && errno != EAGAIN)
        return false;
    }
    return true;
  }

  net::Socket socket_;
};

// A client that goes on uploading while it does not read: from a thread of its own, sends 64 KiB
// pieces of a pattern to the peer until the proxy closes (a failing send is no error here), 64
// MiB have gone, or Stop() is called. Only send() runs on that thread; the test's thread reads.
class KeepSending {
public:
  KeepSending(Peer &peer, unsigned seed)
      : thread_([this, &peer, seed] {
          const std::string chunk = pattern(64u << 10, seed);
          for (int i = 0; i < 1024 && !done_ && peer.send(chunk); ++i) {
          }
        }) {}
  ~KeepSending() { Stop(); }
  KeepSending(const KeepSending &) = delete;
  KeepSending &operator=(const KeepSending &) = delete;

  void Stop() {
    done_ = true;
    if (thread_.joinable())
      thread_.join();
  }

private:
  std::atomic<bool> done_{false}; // before thread_: set up before the thread reads it
  std::thread thread_;
};

// A listening socket on ip:0. Without a script nothing is accepted (a connection that arrives
// stays queued, so contacted() sees it). With one, a thread accepts up to `connections`
// connections in turn and runs the script on each; what each received is kept.
class Origin {
public:
  using Script = std::function<void(Peer &)>;

  explicit Origin(Script script = {}, int connections = 1, const char *ip = "127.0.0.1")
      : script_(std::move(script)) {
    std::tie(listener_, port_) = bindLoopback(ip, true);
    if (!listener_.valid())
      throw std::runtime_error("origin: cannot listen");
    address_ = std::string(ip).find(':') == std::string::npos ? ip : "[" + std::string(ip) + "]";
    address_ += ":" + std::to_string(port_);
    if (script_)
      thread_ = std::thread([this, connections] { run(connections); });
  }
  ~Origin() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

  int port() const { return port_; }
  const std::string &address() const { return address_; } // host:port, for URLs and CONNECT

  // Waits until n connections have been served; false when they were not within the limit.
  bool waitServed(std::size_t n = 1) {
    std::unique_lock lock(mutex_);
    return served_.wait_for(lock, kLimit, [&] { return peers_.size() >= n; });
  }
  // What connection i received, and whether the proxy had closed it when the script ended.
  std::string received(std::size_t i = 0) {
    std::lock_guard lock(mutex_);
    return i < peers_.size() ? peers_[i].received : "<not served>";
  }
  bool closedByProxy(std::size_t i = 0) {
    std::lock_guard lock(mutex_);
    return i < peers_.size() && peers_[i].closed;
  }
  bool resetByProxy(std::size_t i = 0) {
    std::lock_guard lock(mutex_);
    return i < peers_.size() && peers_[i].reset;
  }
  // Whether any connection has arrived, accepted or still queued.
  bool contacted() {
    pollfd p{listener_.fd(), POLLIN, 0};
    std::lock_guard lock(mutex_);
    return accepted_ > 0 || ::poll(&p, 1, 0) > 0;
  }

private:
  void run(int connections) {
    for (int i = 0; i < connections && !stop_; ++i) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        --i;
        continue;
      }
      Peer peer(net::Socket(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC)));
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      script_(peer);
      std::lock_guard lock(mutex_);
      peers_.push_back({peer.received, peer.closed, peer.reset});
      served_.notify_all();
    }
  }

  struct Served {
    std::string received;
    bool closed;
    bool reset;
  };
  Script script_;
  net::Socket listener_;
  int port_ = 0;
  std::string address_;
  std::mutex mutex_;
  std::condition_variable served_;
  std::vector<Served> peers_;
  int accepted_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The usual origin: reads the request head and `body` bytes after it, sends `reply`, then
// either closes or keeps the connection open until the proxy closes it (so everything the proxy
// sent is recorded).
inline Origin::Script respond(std::string reply, std::size_t body = 0, bool keepOpen = true) {
  return [=](Peer &p) {
    if (!p.readUntil("\r\n\r\n"))
      return;
    p.readCount(p.received.find("\r\n\r\n") + 4 + body);
    p.send(reply);
    if (keepOpen)
      p.readToClose();
  };
}

// The proxy as the application configures it, listening on a loopback port of its own.
struct Proxy {
  using Configure = std::function<void(TIdHTTPProxyServer &)>;
  explicit Proxy(TOnHTTPDocument onDocument = {}, const Configure &configure = {}) {
    server.OnHTTPDocument = std::move(onDocument);
    if (configure)
      configure(server);
    server.ReplyUnknownCommand().SetCodeAndText("400", "UNKNOW COMMAND");
    server.HelpReply().SetCodeAndText("100", "NO HELP IS AVAILABLE");
    server.Greeting().SetCodeAndText("200", "[Calvoran] Hello!");
    server.Bindings().push_back({"127.0.0.1", 0});
    server.SetActive(true);
  }
  int port() { return server.Bindings()[0].Port; }
  Peer connect() { return Peer::connectTo(port()); }
  // Sends the request and reads until the proxy closes; the client's `closed` tells whether it
  // did within the limit.
  Peer exchange(std::string_view request) {
    Peer client = connect();
    client.send(request);
    client.readToClose();
    return client;
  }

  TIdHTTPProxyServer server;
};

} // namespace proxytest
