#include "proxy/IdHTTPProxyServer.h"

#include "ProxyFixture.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace proxytest;

const std::string kReply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(ProxyMethods, EveryRegisteredMethodIsRelayedTheSameWay) {
  const struct {
    std::string sent;    // the method word as the client writes it
    std::string word;    // as the origin gets it
    std::string headers; // the client's header lines after the request line
    std::string body;
  } cases[] = {
      {"PUT", "PUT", "Content-Length: 5\r\n", "hello"},
      {"DELETE", "DELETE", "", ""},
      {"OPTIONS", "OPTIONS", "Host: {origin}\r\n", ""},
      {"PATCH", "PATCH", "Content-Type: application/json\r\nContent-Length: 2\r\n", "{}"},
      {"TRACE", "TRACE", "Max-Forwards: 1\r\n", ""},
      {"PROPFIND", "PROPFIND", "Depth: 1\r\nContent-Length: 7\r\n", "<x></x>"},
      {"propfind", "PROPFIND", "", ""},
      {"PROPPATCH", "PROPPATCH", "", ""},
      {"MKCOL", "MKCOL", "", ""},
      {"COPY", "COPY", "Destination: http://h/b\r\n", ""},
      {"MOVE", "MOVE", "Destination: http://h/c\r\nOverwrite: F\r\n", ""},
      {"LOCK", "LOCK", "Timeout: Second-60\r\n", ""},
      {"UNLOCK", "UNLOCK", "Lock-Token: <t>\r\n", ""},
      {"REPORT", "REPORT", "", ""},
      {"SEARCH", "SEARCH", "", ""},
      {"Version-Control", "VERSION-CONTROL", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sent);
    Origin origin(respond(kReply, c.body.size()));
    Proxy proxy;
    const std::string headers = substitute(c.headers, "{origin}", origin.address());
    Peer client = proxy.exchange(c.sent + " http://" + origin.address() + "/dav/a?x HTTP/1.1\r\n" +
                                 headers + "\r\n" + c.body);
    EXPECT_EQ(client.received, closing(kReply));
    ASSERT_TRUE(origin.waitServed());
    // As HTTP/1.1 from an HTTP/1.1 client, which needs a Host line.
    std::string host = c.headers.find("Host:") == std::string::npos
                           ? "Host: " + origin.address() + "\r\n"
                           : std::string();
    EXPECT_EQ(origin.received(), forwarded(c.word + " /dav/a?x HTTP/1.1\r\n" + headers + host +
                                               "Connection: close\r\n\r\n" + c.body,
                                           proxy.server));
  }
}

TEST(ProxyUploads, TheOriginHasTheHeadBeforeTheBodyIsSent) {
  std::atomic<bool> headSeen{false};
  Origin origin([&](Peer &p) {
    headSeen = p.readUntil("\r\n\r\n");
    p.readCount(p.received.size() + 5);
    p.send(kReply);
    p.readToClose();
  });
  Proxy proxy;
  Peer client = proxy.connect();
  client.send("PUT http://" + origin.address() + "/f HTTP/1.0\r\nContent-Length: 5\r\n\r\n");
  for (int i = 0; i < 500 && !headSeen; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(headSeen);
  client.send("hello");
  EXPECT_TRUE(client.readToClose());
  EXPECT_EQ(client.received, closing(kReply));
  ASSERT_TRUE(origin.waitServed());
  EXPECT_EQ(origin.received(),
            forwarded(closing("PUT /f HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"), proxy.server));
}

// The chunked request goes out as HTTP/1.1 with "Connection: close" and the body unchanged;
// bytes after the body's end are not the body's. Client and origin bytes are split at every
// point.
TEST(ProxyUploads, ChunkedBodiesPassUnchangedWhereverTheyAreSplit) {
  const std::string body =
      "4\r\nWiki\r\n5;ext=\"a b\"\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Sum: 3\r\n\r\n";
  Origin origin(
      [&](Peer &p) {
        p.readUntil("X-Sum: 3\r\n\r\n");
        p.send(kReply);
        p.readToClose();
      },
      1000);
  Proxy proxy;
  const std::string head = "PUT http://" + origin.address() +
                           "/u HTTP/1.1\r\nHost: " + origin.address() +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string request = head + body + "NEXT";
  const std::string expected = "PUT /u HTTP/1.1\r\nHost: " + origin.address() +
                               "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + body;
  std::size_t served = 0;
  for (std::size_t k = head.size() - 2; k < request.size(); ++k) {
    SCOPED_TRACE(k);
    Peer client = proxy.connect();
    client.send(request.substr(0, k));
    std::this_thread::sleep_for(1ms);
    client.send(request.substr(k));
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, closing(kReply));
    ASSERT_TRUE(origin.waitServed(++served));
    EXPECT_EQ(origin.received(served - 1), forwarded(expected, proxy.server));
  }
}

TEST(ProxyUploads, ChunkedFromAnHTTP10ClientGetsAHostLine) {
  Origin origin([](Peer &p) {
    p.readUntil("0\r\n\r\n");
    p.send(kReply);
    p.readToClose();
  });
  Proxy proxy;
  Peer client =
      proxy.exchange("POST http://" + origin.address() +
                     "/u HTTP/1.0\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n");
  EXPECT_EQ(client.received, closing(kReply));
  ASSERT_TRUE(origin.waitServed());
  EXPECT_EQ(origin.received(),
            forwarded("POST /u HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nHost: " +
                          origin.address() + "\r\nConnection: close\r\n\r\n1\r\nx\r\n0\r\n\r\n",
                      proxy.server));
}

// A body cut short never reaches the origin as a whole one: the origin gets a reset.
TEST(ProxyUploads, AClientLeavingMidBodyOrAMalformedChunkResetsTheOrigin) {
  const struct {
    const char *name;
    std::string request;            // after the request line
    bool leaves;                    // the client closes after sending; else it waits for the answer
    std::string answer;             // the start of what the client gets
    const char *endsWith = nullptr; // the last bytes the origin gets: no part of a bad line
  } cases[] = {
      {"counted body cut short", "Content-Length: 10\r\n\r\nhalf", true, ""},
      {"chunked body cut short", "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true, ""},
      {"chunked body without its last chunk", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       true, ""},
      {"malformed chunk size", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", false,
       "HTTP/1.0 400 Bad Request\r\n"},
      {"a size line with a prefix is refused before any of it goes on",
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0x10\r\n", false,
       "HTTP/1.0 400 Bad Request\r\n", "hello\r\n"},
      {"a size line with a space inside", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1 0\r\n",
       false, "HTTP/1.0 400 Bad Request\r\n", "hello\r\n"},
      {"chunk longer than its size", "Transfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
       false, "HTTP/1.0 400 Bad Request\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin([](Peer &p) { p.readToClose(); });
    Proxy proxy;
    Peer client = proxy.connect();
    // The body once the origin has its connection: one reset while it still waits to be
    // accepted is dropped there on some systems, and the origin would never see it.
    const std::size_t body = c.request.find("\r\n\r\n") + 4;
    client.send("PUT http://" + origin.address() + "/f HTTP/1.1\r\nHost: h\r\n" +
                c.request.substr(0, body));
    ASSERT_TRUE(origin.waitAccepted());
    client.send(c.request.substr(body));
    if (c.leaves)
      client.close();
    else
      EXPECT_TRUE(client.readToClose());
    ASSERT_TRUE(origin.waitServed());
    EXPECT_TRUE(origin.resetByProxy());
    EXPECT_TRUE(client.received.starts_with(c.answer)) << client.received;
    if (c.endsWith) {
      EXPECT_TRUE(origin.received().ends_with(c.endsWith)) << origin.received();
    }
  }
}

TEST(ProxyUpgrade, A101AnswerTurnsTheConnectionIntoATunnel) {
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  Origin origin([&](Peer &p) {
    p.readUntil("\r\n\r\n");
    p.send(switching + "hello");
    std::size_t from = p.received.size();
    if (p.readUntil("ping", from))
      p.send("pong");
    p.readToClose();
  });
  Proxy proxy;
  Peer client = proxy.connect();
  client.send("GET http://" + origin.address() + "/chat HTTP/1.1\r\nHost: " + origin.address() +
              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Proxy-Authorization: Basic eDp5\r\n\r\n");
  ASSERT_TRUE(client.readUntil("hello"));
  EXPECT_EQ(client.received, switching + "hello");
  client.send("ping");
  EXPECT_TRUE(client.readUntil("pong"));
  client.shutdownWrite();
  EXPECT_TRUE(client.readToClose());
  EXPECT_EQ(client.received, switching + "hellopong");
  ASSERT_TRUE(origin.waitServed());
  // The upgrade asks for the close too, so an origin that declines it ends its answer.
  EXPECT_EQ(origin.received(), forwarded("GET /chat HTTP/1.1\r\nHost: " + origin.address() +
                                             "\r\nUpgrade: websocket\r\n"
                                             "Connection: Upgrade, close\r\n\r\nping",
                                         proxy.server));
}

// A client that gives up while the origin is silent frees the origin at once; one that only
// half-closes after its request still gets a prompt answer.
TEST(ProxyAbandon, AClientLeavingWhileTheOriginIsSilentEndsTheRequest) {
  std::atomic<long long> closedAfterMs{-1};
  Origin silent([&](Peer &p) {
    p.readUntil("\r\n\r\n");
    auto start = Clock::now();
    if (p.readToClose())
      closedAfterMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  });
  Proxy proxy;
  {
    Peer client = proxy.connect();
    client.send("GET http://" + silent.address() + "/slow HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(silent.waitAccepted());
    std::this_thread::sleep_for(50ms);
  } // closed
  ASSERT_TRUE(silent.waitServed());
  EXPECT_GE(closedAfterMs, 0);
  EXPECT_LT(closedAfterMs, 2000);
  EXPECT_TRUE(silent.resetByProxy());

  Origin prompt([](Peer &p) {
    p.readUntil("\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    p.send(kReply);
  });
  Peer halfClosed = proxy.connect();
  halfClosed.send("GET http://" + prompt.address() + "/ HTTP/1.0\r\n\r\n");
  halfClosed.shutdownWrite();
  EXPECT_TRUE(halfClosed.readToClose());
  EXPECT_EQ(halfClosed.received, closing(kReply));
}

} // namespace
