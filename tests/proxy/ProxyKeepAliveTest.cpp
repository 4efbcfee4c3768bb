// Persistent connections: a client connection that carries request after request, origin
// connections kept in the pool and reused, and every way either must close instead.
#include "ProxyFixture.h"

#include "net/IdTCPClient.h"
#include "proxy/OriginPool.h"

#include <gtest/gtest.h>

namespace proxytest {
namespace {

// The proxy with both sides kept, as the program runs it; the client idle limit short.
Proxy keeping(int idleMs = 3000) {
  return Proxy({}, [idleMs](TIdHTTPProxyServer &server) {
    server.KeepAliveTimeout = idleMs;
    server.OriginPoolLimits = {};
  });
}

// An HTTP/1.1 answer whose body is the request's path.
std::string answerFor(const std::string &path, bool close = false) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + path;
}

// Answers each request on its connection with its path, `limit` requests at most (then closes
// without a word), until the proxy closes the connection.
Origin::Script echoPaths(int limit = 1000) {
  return [limit](Peer &p) {
    std::size_t from = 0;
    for (int served = 0; p.readUntil("\r\n\r\n", from); ++served) {
      if (served == limit)
        return;
      const std::size_t start = p.received.find(' ', from) + 1;
      const std::string path = p.received.substr(start, p.received.find(' ', start) - start);
      from = p.received.find("\r\n\r\n", from) + 4;
      p.send(answerFor(path));
    }
  };
}

std::string get(const Origin &origin, const std::string &path, const std::string &more = "") {
  return "GET http://" + origin.address() + path + " HTTP/1.1\r\nHost: " + origin.address() +
         "\r\n" + more + "\r\n";
}

TEST(ProxyKeepAlive, PipelinedRequestsAreAnsweredInOrderOnOneOriginConnection) {
  Origin origin(echoPaths());
  Proxy proxy = keeping();
  std::atomic<int> done{0};
  proxy.server.OnRequestDone = [&](TIdContext &, const TIdRequestDone &) { ++done; };
  // The three at once, the last asking for the close; the second carries a body, so bytes after
  // a body are the next request.
  Peer client = proxy.exchange(get(origin, "/a") + "POST http://" + origin.address() +
                               "/b HTTP/1.1\r\nHost: " + origin.address() +
                               "\r\nContent-Length: 3\r\n\r\nxyz" +
                               get(origin, "/c", "Connection: close\r\n"));
  EXPECT_TRUE(client.closed);
  EXPECT_EQ(client.received, answerFor("/a") + answerFor("/b") + answerFor("/c", true));
  EXPECT_EQ(origin.accepted(), 1);
  // Each request is told as it ends, the last one once its answer has gone.
  const auto deadline = Clock::now() + kLimit;
  while (done < 3 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 3);
}

TEST(ProxyKeepAlive, ClientsOneAfterAnotherShareAnOriginConnection) {
  Origin origin(echoPaths());
  Proxy proxy = keeping();
  for (const std::string path : {"/1", "/2", "/3"}) {
    SCOPED_TRACE(path);
    Peer client = proxy.exchange(get(origin, path, "Connection: close\r\n"));
    EXPECT_EQ(client.received, answerFor(path, true));
  }
  EXPECT_EQ(origin.accepted(), 1);
}

// A kept connection that went stale, while idle or when the next request reached it, costs the
// next client nothing: the request goes again on a new connection.
TEST(ProxyKeepAlive, AStaleOriginConnectionIsNeverTheClientsError) {
  const struct {
    const char *name;
    bool closesIdle; // closes right after its answer; else when the next request comes
  } cases[] = {{"closed while idle", true}, {"closed when the next request came", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The first connection serves one request, then closes as the row says; later ones serve on.
    std::atomic<int> connection{0};
    Origin origin(
        [&](Peer &p) {
          if (connection++ > 0 || !c.closesIdle)
            return echoPaths(connection == 1 ? 1 : 1000)(p);
          p.readUntil("\r\n\r\n");
          p.send(answerFor("/first"));
        },
        2);
    Proxy proxy = keeping();
    EXPECT_EQ(proxy.exchange(get(origin, "/first", "Connection: close\r\n")).received,
              answerFor("/first", true));
    if (c.closesIdle)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(proxy.exchange(get(origin, "/second", "Connection: close\r\n")).received,
              answerFor("/second", true));
    EXPECT_EQ(origin.accepted(), 2);
  }
}

// Each way a client connection must end after its answer; the next request on it is then never
// read. "{origin}" is the origin's host:port.
TEST(ProxyKeepAlive, TheConnectionClosesWhereItMust) {
  const struct {
    const char *name;
    std::string request;
    std::string reply; // from the origin, which then closes
    bool kept;
  } cases[] = {
      {"an HTTP/1.1 request", "GET http://{origin}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"a chunked answer", "GET http://{origin}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true},
      {"an answer without a body", "HEAD http://{origin}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true},
      {"an HTTP/1.0 client", "GET http://{origin}/ HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"the client asks for the close",
       "GET http://{origin}/ HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"an answer that ends at the origin's close", "GET http://{origin}/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\nok", false},
      {"a request the proxy refuses", "GET http://{origin}/ HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", "",
       false},
      {"a malformed length", "POST http://{origin}/ HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab", "",
       false},
      {"a body cut short by a malformed chunk",
       "POST http://{origin}/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n", "",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(c.reply.empty() ? Origin::Script([](Peer &p) { p.readToClose(); })
                                  : respond(c.reply, 0, false));
    Origin next(echoPaths());
    Proxy proxy = keeping();
    Peer client = proxy.connect();
    client.send(substitute(c.request, "{origin}", origin.address()));
    if (c.reply.empty()) {
      client.readToClose(); // the proxy's own answer, then its close
    } else {
      // The answer's last bytes, which stand nowhere before them.
      ASSERT_TRUE(client.readUntil(c.reply.substr(c.reply.size() - 5)));
    }
    const std::size_t first = client.received.size();
    EXPECT_EQ(client.received.find("Connection: close") != std::string::npos, !c.kept)
        << client.received;
    client.send(get(next, "/next", "Connection: close\r\n"));
    client.readToClose();
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(client.received.substr(first), c.kept ? answerFor("/next", true) : "");
    if (!c.kept) {
      EXPECT_FALSE(next.contacted());
    }
  }
}

// Both framings at once: refused, and the request behind the body is never run.
TEST(ProxyKeepAlive, ARequestSmuggledBehindAnAmbiguousBodyIsNeverRun) {
  Origin secret(echoPaths());
  Origin origin([](Peer &p) { p.readToClose(); });
  Proxy proxy = keeping();
  const std::string smuggled = get(secret, "/secret");
  Peer client =
      proxy.exchange("POST http://" + origin.address() +
                     "/ HTTP/1.1\r\nContent-Length: " + std::to_string(5 + smuggled.size()) +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled);
  EXPECT_TRUE(client.closed);
  EXPECT_TRUE(client.received.starts_with("HTTP/1.0 400 ")) << client.received;
  EXPECT_EQ(client.received.find("/secret"), std::string::npos);
  EXPECT_FALSE(secret.contacted());
}

// A quiet client is closed once the idle limit has passed, or at once when the proxy stops; the
// pooled origin connection goes with the stop.
TEST(ProxyKeepAlive, AQuietClientIsClosedAfterTheIdleLimitOrAtTheStop) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "idle limit");
    Origin origin(echoPaths());
    Proxy proxy = keeping(stop ? 60000 : 200);
    Peer client = proxy.connect();
    client.send(get(origin, "/a"));
    ASSERT_TRUE(client.readUntil("/a"));
    const auto start = Clock::now();
    if (stop)
      proxy.server.SetActive(false);
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, answerFor("/a"));
    if (stop) {
      EXPECT_LT(Clock::now() - start, 2s);
      EXPECT_TRUE(origin.waitServed());
    } else {
      EXPECT_GE(Clock::now() - start, 150ms);
    }
  }
}

// The pool on its own: what it keeps and what it closes.
TEST(OriginPool, KeepsTheNewestWithinItsLimitsAndNothingStale) {
  auto [listener, port] = bindLoopback("127.0.0.1", true);
  ASSERT_TRUE(listener.valid());
  std::vector<net::Socket> originEnds; // kept open
  auto connection = [&] {
    auto client = std::make_unique<TIdTCPClient>();
    client->Host = "127.0.0.1";
    client->Port = port;
    client->ConnectToHost();
    originEnds.push_back(testsock::acceptWithin(listener.fd(), 5000));
    return client;
  };
  TOriginPool pool;
  pool.SetLimits({2, 3, 60000});
  TIdTCPClient *newest = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto c = connection();
    newest = c.get();
    pool.Give("a", std::move(c));
  }
  pool.Give("b", connection());
  pool.Give("c", connection());
  EXPECT_EQ(pool.Size(), 3u); // "a" keeps two, then the oldest of all gives way
  auto taken = pool.Take("a");
  EXPECT_EQ(taken.get(), newest);
  EXPECT_EQ(pool.Take("x"), nullptr);

  // One the origin closed while it sat idle is never handed out.
  pool.Clear();
  pool.Give("d", connection());
  originEnds.back().reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.Take("d"), nullptr);
  // One idle past the limit neither, and the watcher closes it without being asked.
  pool.SetLimits({2, 3, 100});
  pool.Give("e", connection());
  const auto deadline = Clock::now() + 5s;
  while (pool.Size() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Size(), 0u);
}

} // namespace
} // namespace proxytest
