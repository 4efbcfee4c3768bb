// What keeps one client from holding the proxy: requests to the proxy itself, time limits on
// heads, bodies, answers and connects, and an origin that answers before the body is in.
#include "proxy/IdHTTPProxyServer.h"

#include "ProxyFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

using namespace proxytest;

std::string statusOf(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

// Whatever the shape, a request to the proxy's own port on this machine is refused with 508 and
// reaches nobody: the proxy never becomes its own client, so one client costs one thread.
TEST(ProxyLoops, RequestsToItselfAreRefusedWithoutAConnection) {
  std::atomic<int> connections{0};
  Proxy proxy({}, [&](TIdHTTPProxyServer &server) {
    server.OnConnect = [&](TIdContext &) { ++connections; };
  });
  const std::string own = std::to_string(proxy.port());
  std::string pipelined;
  for (int i = 0; i < 300; ++i)
    pipelined += "CONNECT 127.0.0.1:" + own + " HTTP/1.0\r\n\r\n";
  const struct {
    const char *name;
    std::string request;
  } cases[] = {
      {"GET to its loopback address", "GET http://127.0.0.1:" + own + "/ HTTP/1.1\r\n\r\n"},
      {"GET to the unspecified address", "GET http://0.0.0.0:" + own + "/ HTTP/1.1\r\n\r\n"},
      {"GET to a name of this machine", "GET http://localhost:" + own + "/x HTTP/1.1\r\n\r\n"},
      {"nested URLs", "GET http://127.0.0.1:" + own + "/://127.0.0.1:" + own +
                          "/://127.0.0.1:" + own + "/end HTTP/1.0\r\n\r\n"},
      {"300 tunnels in one write", pipelined},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    connections = 0;
    Peer client = proxy.exchange(c.request);
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(statusOf(client.received), "HTTP/1.0 508 Loop Detected");
    EXPECT_NE(client.received.find("Calvoran does not relay to itself"), std::string::npos);
    EXPECT_EQ(connections, 1);
  }
}

// Listening on both families, one port: its IPv6 addresses, the unspecified ones and an
// IPv4-mapped one are the proxy too.
TEST(ProxyLoops, RequestsToItselfOverEitherFamilyAreRefused) {
  if (!bindLoopback("::1").first.valid())
    GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  Proxy proxy({}, [&](TIdHTTPProxyServer &server) { server.Bindings().push_back({"::1", 0}); });
  ASSERT_EQ(proxy.server.Bindings()[1].Port, proxy.port());
  const std::string own = std::to_string(proxy.port());
  for (const std::string host : {"[::1]", "[::]", "[::ffff:127.0.0.1]", "127.0.0.1"}) {
    for (const std::string &request : {"GET http://" + host + ":" + own + "/ HTTP/1.1\r\n\r\n",
                                       "CONNECT " + host + ":" + own + " HTTP/1.1\r\n\r\n"}) {
      SCOPED_TRACE(request);
      Peer client = proxy.exchange(request);
      EXPECT_TRUE(client.closed);
      EXPECT_EQ(statusOf(client.received), "HTTP/1.0 508 Loop Detected");
    }
  }
}

// The proxy is where it listens, and only there: listening on 127.0.0.1, another server on
// another address of this machine with the proxy's port is reached; listening on every address
// of a family, each address of that family is the proxy.
TEST(ProxyLoops, OnlyTheAddressesItListensOnAreItself) {
  const struct {
    const char *name;
    const char *listen; // the proxy's binding
    const char *other;  // another server on the proxy's port, or none
    const char *host;   // the target's host, at the proxy's port
    bool loop;
  } cases[] = {
      {"its own address", "127.0.0.1", nullptr, "127.0.0.1", true},
      {"another loopback address", "127.0.0.1", "127.0.0.2", "127.0.0.2", false},
      {"the IPv6 loopback address", "127.0.0.1", "::1", "[::1]", false},
      {"every address: its loopback address", "0.0.0.0", nullptr, "127.0.0.1", true},
      {"every address: another loopback address", "0.0.0.0", nullptr, "127.0.0.2", true},
  };
  const std::string kOtherReply = "HTTP/1.0 200 OK\r\n\r\nother server";
  std::string skipped;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other && !bindLoopback(c.other).first.valid()) {
      skipped += std::string(" ") + c.other;
      continue;
    }
    Proxy proxy;
    std::optional<Origin> other;
    // The other server's port, chosen by the system, may be taken on the proxy's address.
    proxy.server.SetActive(false);
    for (int attempt = 0; attempt < 5 && !proxy.server.Active(); ++attempt) {
      if (c.other)
        other.emplace(respond(kOtherReply, 0, false), 1, c.other);
      proxy.server.Bindings() = {{c.listen, other ? other->port() : 0}};
      try {
        proxy.server.SetActive(true);
      } catch (const EIdCouldNotBindSocket &) {
      }
    }
    ASSERT_TRUE(proxy.server.Active());
    const std::string target = std::string(c.host) + ":" + std::to_string(proxy.port());
    Peer client = proxy.exchange("GET http://" + target + "/ HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.closed);
    if (c.loop) {
      EXPECT_EQ(statusOf(client.received), "HTTP/1.0 508 Loop Detected");
    } else {
      EXPECT_EQ(client.received, closing(kOtherReply));
      EXPECT_TRUE(other->waitServed());
    }
  }
  if (!skipped.empty())
    GTEST_SKIP() << "cannot listen on" << skipped << " on this machine";
}

// An answered command line ends its own count: a long session of Help or unknown words stays
// open, and the head of the request after it is limited by itself and the empty lines before
// it.
TEST(ProxyHeadLimits, CountEachHeadApartFromTheCommandsBeforeIt) {
  auto times = [](int n, const std::string &line) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += line;
    return out;
  };
  const std::string request = "GET http://{origin}/ HTTP/1.0\r\n";
  const std::string tooLarge = "HTTP/1.0 431 Request Header Fields Too Large";
  const struct {
    const char *name;
    const char *word; // Help or an unknown word, sent `commands` times
    int commands;
    std::string after; // after each word: nothing, or an empty line
    std::string rest;  // the request, or what stands for it
    std::string status;
  } cases[] = {
      {"1500 Help lines, then a request", "Help", 1500, "", request + "\r\n", "HTTP/1.0 200 OK"},
      {"1500 unknown words, then a request", "FOO", 1500, "", request + "\r\n", "HTTP/1.0 200 OK"},
      {"unknown words and empty lines, then a head of 1000 lines", "FOO", 1200, "\r\n",
       request + times(998, "X: y\r\n") + "\r\n", "HTTP/1.0 200 OK"},
      {"Help, then 1001 empty lines and a request", "Help", 10, "",
       times(1001, "\r\n") + request + "\r\n", tooLarge},
      {"unknown words, then a head over 1000 lines", "FOO", 10, "",
       request + times(1000, "X: y\r\n") + "\r\n", tooLarge},
      {"Help, then a head over 64 KiB", "Help", 10, "",
       request + "X: " + std::string(66000, 'a') + "\r\n\r\n", tooLarge},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(respond("HTTP/1.0 200 OK\r\n\r\nok", 0, false));
    Proxy proxy;
    const std::string word = c.word;
    Peer client = proxy.exchange(times(c.commands, word + "\r\n" + c.after) +
                                 substitute(c.rest, "{origin}", origin.address()));
    EXPECT_TRUE(client.closed);
    const std::size_t http = client.received.find("HTTP/1.0 ");
    ASSERT_NE(http, std::string::npos);
    EXPECT_EQ(statusOf(client.received.substr(http)), c.status);
    // One answer for each command line, all before the request's.
    const std::string answer = word == "Help" ? "100 NO HELP IS AVAILABLE\r\n" : "400 FOO\r\n";
    int answers = 0;
    for (std::size_t at = 0; (at = client.received.find(answer, at)) < http; at += answer.size())
      ++answers;
    EXPECT_EQ(answers, c.commands);
  }
}

struct Limits {
  int idleMs = 300;
  int connectMs = 30000;
};

Proxy::Configure withLimits(Limits limits) {
  return [limits](TIdHTTPProxyServer &server) {
    server.LineIdleTimeout = limits.idleMs;
    server.SendIdleTimeout = limits.idleMs;
    server.ConnectTimeout = limits.connectMs;
  };
}

// How long the proxy takes to close a client, in milliseconds; -1 when it did not within the
// fixture's limit.
long long msUntilClosed(Peer &client, Clock::time_point since) {
  if (!client.readToClose())
    return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Sends `piece` every 100 ms from a thread of its own (at most 40 times) until stopped or the
// peer is gone; the test's thread reads meanwhile.
class Trickle {
public:
  Trickle(Peer &peer, std::string piece)
      : thread_([this, &peer, piece] {
          for (int i = 0; i < 40 && !done_ && peer.send(piece); ++i)
            std::this_thread::sleep_for(100ms);
        }) {}
  ~Trickle() {
    done_ = true;
    thread_.join();
  }
  Trickle(const Trickle &) = delete;
  Trickle &operator=(const Trickle &) = delete;

private:
  std::atomic<bool> done_{false}; // before thread_: set up before the thread reads it
  std::thread thread_;
};

// A client that trickles its head or stops in the middle of its body is closed after the idle
// limit (300 ms here), however slowly its bytes keep coming; the origin of a body cut short
// gets a reset. (Where the system cannot tell whether the client has our bytes, the close waits
// up to two seconds more for the client's own close: the bound leaves room for that.)
TEST(ProxyTimeLimits, SlowHeadsAndStalledBodiesAreClosed) {
  Proxy proxy({}, withLimits({}));
  for (const char *piece : {"\r\n", "G"}) {
    SCOPED_TRACE(piece[0] == 'G' ? "a head that trickles in a byte every 100 ms"
                                 : "an empty line every 100 ms before the request");
    Peer client = proxy.connect();
    auto start = Clock::now();
    Trickle trickle(client, piece);
    long long ms = msUntilClosed(client, start);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 4500);
  }
  for (const char *framing : {"Content-Length: 10\r\n\r\nabc", "Transfer-Encoding: chunked\r\n\r\n"
                                                               "a\r\nabc"}) {
    SCOPED_TRACE(framing);
    Origin origin([](Peer &p) { p.readToClose(); });
    Peer client = proxy.connect();
    client.send("PUT http://" + origin.address() + "/f HTTP/1.1\r\n" + framing);
    auto start = Clock::now();
    long long ms = msUntilClosed(client, start);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 4500);
    ASSERT_TRUE(origin.waitServed());
    EXPECT_TRUE(origin.resetByProxy());
  }
}

// A client that takes none of its answer is closed once a send has made no progress for the
// limit; the origin is let go with it.
TEST(ProxyTimeLimits, AClientThatNeverReadsItsAnswerIsClosed) {
  const std::string body = pattern(32u << 20, 2);
  Origin origin([&](Peer &p) {
    p.readUntil("\r\n\r\n");
    p.send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    p.send(body);
    p.readToClose();
  });
  Proxy proxy({}, withLimits({}));
  Peer client = proxy.connect();
  client.send("GET http://" + origin.address() + "/big HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(origin.waitServed());
  EXPECT_TRUE(origin.closedByProxy());
}

// A connect that does not complete ends with 504 after the limit; a client that leaves during
// it frees its thread at once. (An origin whose accept queue is full drops the handshake.)
TEST(ProxyTimeLimits, ConnectsEndAfterTheLimitOrWhenTheClientLeaves) {
  sockaddr_storage address = testsock::loopbackAddress(0);
  net::Socket full = net::bindListener(address, sizeof(sockaddr_in), 0, false);
  ASSERT_TRUE(full.valid());
  std::string ip;
  int port = 0;
  net::socketAddress(full.fd(), false, ip, port);
  Peer queued = Peer::connectTo(port); // fills the queue; later handshakes get no answer
  const std::string target = "127.0.0.1:" + std::to_string(port);
  {
    Proxy proxy({}, withLimits({300000, 500}));
    auto start = Clock::now();
    Peer waiting = proxy.exchange("GET http://" + target + "/ HTTP/1.1\r\n\r\n");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(statusOf(waiting.received), "HTTP/1.0 504 Gateway Timeout");
    EXPECT_NE(waiting.received.find("could not connect to " + target), std::string::npos);
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 4000);
  }
  Proxy proxy({}, withLimits({300000, 30000}));
  for (const char *request : {"GET http://{t}/ HTTP/1.1\r\n\r\n", "CONNECT {t} HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    {
      Peer leaving = proxy.connect();
      leaving.send(substitute(request, "{t}", target));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(proxy.server.ContextCount(), 1u);
    } // closed
    auto until = Clock::now() + 3s;
    while (proxy.server.ContextCount() > 0 && Clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(proxy.server.ContextCount(), 0u);
  }
}

// An origin that answers before the body is in (413, 401) is heard: the body stops, the client
// gets the answer, and then the close.
TEST(ProxyEarlyAnswers, AnAnswerBeforeTheBodyEndsReachesTheClient) {
  const std::string tooLarge =
      "HTTP/1.1 413 Content Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!";
  for (bool originReads : {false, true}) {
    SCOPED_TRACE(originReads ? "the origin reads on" : "the origin reads no more");
    Origin origin([&](Peer &p) {
      p.readUntil("\r\n\r\n");
      p.send(tooLarge);
      if (originReads)
        p.readToClose();
      else
        std::this_thread::sleep_for(2s); // the proxy's sends fill the buffers meanwhile
    });
    Proxy proxy;
    Peer client = proxy.connect();
    client.send("PUT http://" + origin.address() +
                "/f HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n");
    KeepSending upload(client, 4);
    EXPECT_TRUE(client.readUntil("big!"));
    EXPECT_EQ(
        client.received,
        "HTTP/1.1 413 Content Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!");
    EXPECT_TRUE(client.readToClose());
  }
}

// The origin's own 100 Continue is no early answer: the body goes on.
TEST(ProxyEarlyAnswers, InterimAnswersDoNotStopTheBody) {
  Origin origin([](Peer &p) {
    p.readUntil("\r\n\r\n");
    p.send("HTTP/1.1 100 Continue\r\n\r\n");
    p.readCount(p.received.find("\r\n\r\n") + 4 + 200000);
    p.send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    p.readToClose();
  });
  Proxy proxy;
  const std::string body = pattern(200000, 6);
  Peer client = proxy.connect();
  client.send("PUT http://" + origin.address() + "/f HTTP/1.1\r\nContent-Length: 200000\r\n\r\n");
  std::this_thread::sleep_for(50ms); // the origin's 100 arrives before the body
  client.send(body);
  EXPECT_TRUE(client.readToClose());
  EXPECT_EQ(client.received,
            "HTTP/1.1 100 Continue\r\n\r\n"
            "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(origin.waitServed());
  EXPECT_TRUE(origin.received().ends_with(body));
}

// HTTP/1.0 clients know no interim answers.
TEST(ProxyEarlyAnswers, InterimAnswersReachOnlyHTTP11Clients) {
  const std::string reply = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 "
                            "OK\r\nContent-Length: 2\r\n\r\nok";
  for (const char *version : {"HTTP/1.0", "HTTP/1.1"}) {
    SCOPED_TRACE(version);
    Origin origin(respond(reply));
    Proxy proxy;
    Peer client = proxy.exchange("GET http://" + origin.address() + "/ " + version + "\r\n\r\n");
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    if (std::string(version) == "HTTP/1.1")
      expected = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + expected;
    EXPECT_EQ(client.received, expected);
  }
}

} // namespace
