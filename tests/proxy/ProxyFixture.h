#pragma once
// Loopback pieces for the proxy's end-to-end tests: the proxy set up as the application sets it
// up, scripted origin servers that record every byte they receive, and raw clients. Each call
// that waits for a peer waits at most kLimit, so a test that expects bytes that never come
// fails instead of hanging. A Peer belongs to one thread; an Origin runs its scripts on a
// thread of its own and joins it in its destructor.
#include "net/Socket.h"
#include "proxy/IdHTTPProxyServer.h"
#include "tests/common/TestSocket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace proxytest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 5s;
constexpr auto kLimitMs = std::chrono::milliseconds(kLimit);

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

// A request as `server` forwards it: its Via line stands before the proxy's own Connection line
// (the client's are gone by then), the first in the head.
inline std::string forwarded(std::string request, const TIdHTTPProxyServer &server) {
  const auto end = request.find("\r\n\r\n");
  const auto at = request.find("\r\nConnection: ");
  if (at != std::string::npos && at < end)
    request.insert(at + 2, "Via: 1.0 calvoran-" + server.ViaToken + "\r\n");
  return request;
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

using testsock::bindLoopback;

// One end of a test connection: a blocking socket whose receives and sends are bounded.
class Peer {
public:
  explicit Peer(net::Socket socket) : socket_(std::move(socket)) {
    if (socket_.valid())
      net::prepareConnectedSocket(socket_.fd()); // TCP_NODELAY
  }

  static Peer connectTo(int port) { return Peer(testsock::connectLoopback(port)); }

  // False when the peer has gone or takes nothing within the limit.
  bool send(std::string_view bytes) {
    return testsock::sendWithin(socket_.fd(), bytes, static_cast<int>(kLimitMs.count()));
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
  void shutdownWrite() { net::shutdownSending(socket_.fd()); }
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
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      std::size_t n = 0;
      auto got = testsock::receiveWithin(socket_.fd(), chunk, sizeof chunk,
                                         static_cast<int>(std::max<long long>(left.count(), 0)), n);
      if (got == testsock::Received::kData)
        received.append(chunk, n);
      else if (got == testsock::Received::kClosed || got == testsock::Received::kReset) {
        closed = true;
        reset = got == testsock::Received::kReset;
      } else if (got == testsock::Received::kFailed)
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
  // Waits until n connections have been accepted; false when they were not within the limit.
  // A connection reset while it waits to be accepted is dropped there on some systems (Windows),
  // so a test that resets one it wants to observe waits for this first.
  bool waitAccepted(int n = 1) {
    std::unique_lock lock(mutex_);
    return served_.wait_for(lock, kLimit, [&] { return accepted_ >= n; });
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
  // How many connections have been accepted so far.
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Whether any connection has arrived, accepted or still queued.
  bool contacted() {
    std::lock_guard lock(mutex_);
    return accepted_ > 0 || testsock::readyWithin(listener_.fd(), net::kReadable, 0);
  }

private:
  void run(int connections) {
    for (int i = 0; i < connections && !stop_; ++i) {
      net::Socket accepted = testsock::acceptWithin(listener_.fd(), 20);
      if (!accepted.valid()) {
        --i;
        continue;
      }
      Peer peer(std::move(accepted));
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      served_.notify_all();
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

// An origin that sends `bytes` after the request head, then resets its connection.
inline Origin::Script resetAfter(std::string bytes) {
  return [=](Peer &p) {
    if (!p.readUntil("\r\n\r\n"))
      return;
    p.send(bytes);
    net::resetOnClose(p.fd());
    p.close();
  };
}

// The proxy as the application configures it, listening on a loopback port of its own.
struct Proxy {
  using Configure = std::function<void(TIdHTTPProxyServer &)>;
  explicit Proxy(TOnHTTPDocument onDocument = {}, const Configure &configure = {}) {
    server.OnHTTPDocument = std::move(onDocument);
    // One request per connection on both sides, unless a test's configure asks for more: most
    // tests look at one request and wait for the close that ends it.
    server.KeepAliveTimeout = 0;
    server.OriginPoolLimits.PerKey = 0;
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
