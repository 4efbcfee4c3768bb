// A client that leaves while its origin pauses, before the answer's head or inside its body: the
// request ends at once as the client's, and the origin connection is reset, on every path an
// answer takes. A client that only closes its side is still served while the origin sends.
#include "ProxyFixture.h"

#include "net/Platform.h"

#include <gtest/gtest.h>

#include <optional>

namespace proxytest {
namespace {

using End = TIdRequestDone::TEnd;

// How the answer's body reaches the client.
enum class Path { Direct, ThroughParent, HeldForDocument };

// The proxy, set up for a path, with the end of every request it tells.
class Watched {
public:
  Watched(Path path, const std::string &originAddress)
      : proxy(path == Path::HeldForDocument
                  ? TOnHTTPDocument([](TIdHTTPProxyServer &, const std::string &,
                                       std::unique_ptr<TStream> &, const TIdHeaderList &) {})
                  : TOnHTTPDocument(),
              [&](TIdHTTPProxyServer &server) {
                if (path == Path::ThroughParent) {
                  // The scripted origin plays the parent: the answer is copied, never spliced.
                  server.Upstream = TUpstream::Parse("http://" + originAddress);
                  server.NoUpstream = TNoUpstreamList::Parse("none");
                }
                server.OnRequestDone = [this](TIdContext &, const TIdRequestDone &r) {
                  std::lock_guard lock(mutex_);
                  ends_.push_back(r.End);
                  changed_.notify_all();
                };
              }) {}

  std::optional<End> waitEnd() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kLimit, [&] { return !ends_.empty(); }))
      return std::nullopt;
    return ends_.front();
  }
  // Whether every connection thread has ended within the limit.
  bool waitIdle() {
    for (auto until = Clock::now() + kLimit; Clock::now() < until;
         std::this_thread::sleep_for(10ms))
      if (proxy.server.ContextCount() == 0)
        return true;
    return false;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<End> ends_;

public:
  Proxy proxy; // last: stopped before the records go
};

// Waits (boundedly) until `flag` is set.
bool waitFlag(const std::atomic<bool> &flag) {
  for (auto until = Clock::now() + kLimit; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (flag)
      return true;
  return false;
}

TEST(ProxyClientLeft, AClientThatResetsWhileTheOriginPausesEndsTheRequestAndTheOrigin) {
  struct Case {
    const char *name;
    Path path;
    std::string sent;   // by the origin, which then pauses
    std::string passed; // what the client reads before it resets; empty: nothing to read
  } cases[] = {
      {"waiting for the head", Path::Direct, "", ""},
      {"inside the head", Path::Direct, "HTTP/1.1 200 OK\r\nContent-", ""},
      {"inside a counted body", Path::Direct, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n12345",
       "12345"},
      {"inside a chunked body", Path::Direct,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello\r\n"},
      {"inside a body that ends at the close", Path::Direct, "HTTP/1.0 200 OK\r\n\r\nabc", "abc"},
      {"inside a counted body from a parent", Path::ThroughParent,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n12345", "12345"},
      {"inside a chunked body from a parent", Path::ThroughParent,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello\r\n"},
      {"inside a body held for the document event", Path::HeldForDocument,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n12345", "\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> paused{false};
    Origin origin([&](Peer &p) {
      if (!p.readUntil("\r\n\r\n"))
        return;
      p.send(c.sent);
      paused = true;
      p.readToClose(); // silent until the proxy closes, or for the fixture's limit
    });
    Watched watched(c.path, origin.address());
    Peer client = watched.proxy.connect();
    ASSERT_TRUE(client.send("GET http://" + origin.address() + "/ HTTP/1.1\r\n\r\n"));
    if (!c.passed.empty()) {
      ASSERT_TRUE(client.readUntil(c.passed));
    } else {
      ASSERT_TRUE(waitFlag(paused));
      std::this_thread::sleep_for(50ms); // the proxy has taken what came and waits for more
    }
    const auto left = Clock::now();
    net::resetOnClose(client.fd());
    client.close();

    ASSERT_TRUE(origin.waitServed());
    EXPECT_TRUE(origin.closedByProxy());
    EXPECT_TRUE(origin.resetByProxy()); // nothing it sends later is taken for read
    EXPECT_LT(Clock::now() - left, 2s);
    const std::optional<End> end = watched.waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(static_cast<int>(End::ClientLeft), static_cast<int>(*end));
    EXPECT_TRUE(watched.waitIdle());
  }
}

// A client may close its side after its request and still read the answer: while the origin
// keeps sending, with pauses shorter than the grace, it is served to the end; once the origin
// falls silent past the grace, the request ends as the client's.
TEST(ProxyClientLeft, AClientThatOnlyClosesItsSideLeavesOnceTheOriginFallsSilent) {
  struct Case {
    const char *name;
    std::vector<std::string> pieces; // sent 100 ms apart; then the origin closes, or stays silent
    bool silent;
    End end;
  } cases[] = {
      {"an answer that keeps coming",
       {"HTTP/1.0 200 OK\r\nCont", "ent-Type: text/plain\r\n\r\n", "one ", "two ", "three ",
        "four ", "five"},
       false,
       End::Complete},
      {"a head that stops coming", {"HTTP/1.0 200 OK\r\n"}, true, End::ClientLeft},
      {"a body that stops coming", {"HTTP/1.0 200 OK\r\n\r\n", "one "}, true, End::ClientLeft},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> paused{false};
    Origin origin([&](Peer &p) {
      if (!p.readUntil("\r\n\r\n"))
        return;
      for (const std::string &piece : c.pieces) {
        std::this_thread::sleep_for(100ms);
        p.send(piece);
      }
      paused = true;
      if (c.silent)
        p.readToClose();
    });
    Watched watched(Path::Direct, origin.address());
    Peer client = watched.proxy.connect();
    ASSERT_TRUE(client.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n"));
    client.shutdownWrite();
    if (c.silent) {
      ASSERT_TRUE(waitFlag(paused));
      const auto fellSilent = Clock::now();
      ASSERT_TRUE(origin.waitServed());
      EXPECT_TRUE(origin.resetByProxy());
      EXPECT_GE(Clock::now() - fellSilent, 400ms); // not before the grace
      EXPECT_LT(Clock::now() - fellSilent, 3s);
    } else {
      EXPECT_TRUE(client.readToClose());
      EXPECT_TRUE(client.received.ends_with("\r\n\r\none two three four five")) << client.received;
      EXPECT_FALSE(client.reset);
    }
    const std::optional<End> end = watched.waitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(static_cast<int>(c.end), static_cast<int>(*end));
    EXPECT_TRUE(watched.waitIdle());
  }
}

} // namespace
} // namespace proxytest
