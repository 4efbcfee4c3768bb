#include "proxy/IdHTTPProxyServer.h"

#include "ProxyFixture.h"
#include "net/IdException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace {

using namespace proxytest;

const std::string kReply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(ProxyServer, DefaultsBeforeTheOwnersSettings) {
  TIdHTTPProxyServer server;
  EXPECT_EQ(server.DefaultPort(), 8080);
  EXPECT_EQ(server.Greeting().Code(), "200");
  EXPECT_TRUE(server.Greeting().Text().empty());
  EXPECT_EQ(server.ReplyUnknownCommand().Code(), "400");
  EXPECT_TRUE(server.ReplyUnknownCommand().Text().empty());
  EXPECT_EQ(server.CommandHandlers().Count(), 0);
}

TEST(ProxyServer, HandlersAreInstalledOnceAcrossRestarts) {
  Origin origin(respond(kReply), 3);
  Proxy proxy;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0)
      proxy.server.SetActive(true);
    Peer client = proxy.exchange(
        substitute("GET http://{origin}/ HTTP/1.0\r\n\r\n", "{origin}", origin.address()));
    EXPECT_EQ(client.received, kReply); // served once, no greeting
    EXPECT_TRUE(client.closed);
    ASSERT_TRUE(origin.waitServed(static_cast<std::size_t>(round) + 1));
    proxy.server.SetActive(false);
  }
  TIdCommandHandlers &handlers = proxy.server.CommandHandlers();
  ASSERT_EQ(handlers.Count(), 5);
  const char *words[] = {"GET", "POST", "HEAD", "CONNECT", "Help"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(handlers[i].Command, words[i]);
    EXPECT_EQ(handlers[i].Disconnect, i < 4);
    EXPECT_TRUE(handlers[i].ParseParams);
  }
  EXPECT_FALSE(proxy.server.Greeting().HasReply());
}

TEST(ProxyServer, OtherMethodsGetTheUnknownCommandReplyAndTheConnectionStays) {
  for (std::string method : {"PUT", "OPTIONS", "delete"}) {
    SCOPED_TRACE(method);
    Origin origin(respond(kReply));
    Proxy proxy;
    Peer client = proxy.connect();
    std::string line = method + " http://" + origin.address() + "/ HTTP/1.0";
    std::string expected =
        "400-UNKNOW COMMAND\r\n400 " + line + "\r\n" + "400-UNKNOW COMMAND\r\n400 Host: h\r\n";
    client.send(line + "\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(client.readCount(expected.size()));
    EXPECT_EQ(client.received, expected);
    // Still open: the next request line on it is served.
    client.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, expected + kReply);
  }
}

struct RequestCase {
  const char *name;
  std::string request;          // from the client; "{origin}" is the origin's host:port
  std::string expected;         // what the origin receives
  std::size_t body = 0;         // request body bytes
  bool head = false;            // a HEAD request: the client gets no body
  const char *ip = "127.0.0.1"; // where the origin listens
};

TEST(ProxyRelay, OriginReceivesTheRebuiltRequest) {
  const std::string binary = pattern(300, 1);
  const RequestCase cases[] = {
      {"host without a path", "GET http://{origin} HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"},
      {"path, document and parameters; no bookmark",
       "GET http://{origin}/a/b.html?x=1&y=2#top HTTP/1.1\r\nHost: {origin}\r\n\r\n",
       "GET /a/b.html?x=1&y=2 HTTP/1.0\r\nHost: {origin}\r\n\r\n"},
      {"user name and password are not sent", "GET http://me:secret@{origin}/p HTTP/1.0\r\n\r\n",
       "GET /p HTTP/1.0\r\n\r\n"},
      {"header lines unchanged and in order",
       "GET http://{origin}/ HTTP/1.1\r\nHost: example.test\r\nProxy-Connection: keep-alive\r\n"
       "Connection: keep-alive\r\nAccept: */*\r\nAccept: text/html\r\n"
       "Proxy-Authorization: Basic dTpw\r\nx-odd:  spaced \t\r\nX-Long: a\r\n  b\r\n\tc\r\n\r\n",
       "GET / HTTP/1.0\r\nHost: example.test\r\nProxy-Connection: keep-alive\r\n"
       "Connection: keep-alive\r\nAccept: */*\r\nAccept: text/html\r\n"
       "Proxy-Authorization: Basic dTpw\r\nx-odd:  spaced \t\r\nX-Long: a\r\n  b\r\n\tc\r\n\r\n"},
      {"two leading dots lose one",
       "GET http://{origin}/ HTTP/1.0\r\n..a: 1\r\n.b: 2\r\n...c\r\n\r\n",
       "GET / HTTP/1.0\r\n.a: 1\r\n.b: 2\r\n..c\r\n\r\n"},
      {"bare LF lines end in CR LF", "GET http://{origin}/ HTTP/1.0\nA: 1\r\nB: 2\n\n",
       "GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\n\r\n"},
      {"method word in upper case", "get http://{origin}/x HTTP/1.0\r\n\r\n",
       "GET /x HTTP/1.0\r\n\r\n"},
      {"HEAD", "HEAD http://{origin}/x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HEAD /x HTTP/1.0\r\nHost: h\r\n\r\n", 0, true},
      {"POST without a length sends no body", "POST http://{origin}/f HTTP/1.0\r\nA: b\r\n\r\n",
       "POST /f HTTP/1.0\r\nA: b\r\n\r\n"},
      {"POST with a length that is no number sends no body",
       "POST http://{origin}/f HTTP/1.0\r\nContent-Length: five\r\n\r\n",
       "POST /f HTTP/1.0\r\nContent-Length: five\r\n\r\n"},
      {"POST body of the announced length",
       "POST http://{origin}/f HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
       "POST /f HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", 5},
      {"POST length with blanks around it",
       "POST http://{origin}/f HTTP/1.0\r\nContent-Length:  5 \r\n\r\nhello",
       "POST /f HTTP/1.0\r\nContent-Length:  5 \r\n\r\nhello", 5},
      {"POST sends no byte past the length",
       "POST http://{origin}/f HTTP/1.0\r\nContent-Length: 3\r\n\r\nhello",
       "POST /f HTTP/1.0\r\nContent-Length: 3\r\n\r\nhel", 3},
      {"bracketed IPv6 host", "GET http://{origin}/v6 HTTP/1.0\r\n\r\n", "GET /v6 HTTP/1.0\r\n\r\n",
       0, false, "::1"},
      {"POST binary body",
       "POST http://{origin}/f HTTP/1.0\r\nContent-Length: 300\r\n\r\n" + binary,
       "POST /f HTTP/1.0\r\nContent-Length: 300\r\n\r\n" + binary, 300},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(respond(kReply, c.body), 1, c.ip);
    Proxy proxy;
    Peer client = proxy.exchange(substitute(c.request, "{origin}", origin.address()));
    EXPECT_EQ(client.received, c.head ? kReply.substr(0, kReply.size() - 2) : kReply);
    EXPECT_TRUE(client.closed);
    ASSERT_TRUE(origin.waitServed());
    EXPECT_EQ(origin.received(), substitute(c.expected, "{origin}", origin.address()));
    EXPECT_TRUE(origin.closedByProxy());
  }
}

struct ResponseCase {
  const char *name;
  std::string method;
  std::string reply;    // what the origin sends
  bool originCloses;    // after the reply; otherwise it waits for the proxy to close
  std::string expected; // what the client receives
};

TEST(ProxyRelay, ClientReceivesTheResponseUnchanged) {
  const std::string binary = pattern(100000, 7);
  const ResponseCase cases[] = {
      {"body of the announced length", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       false, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"10 announced and 15 sent relays 10", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde", false,
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"},
      {"length 0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"length with blanks around it", "GET", "HTTP/1.0 200 OK\r\nContent-Length:  5 \r\n\r\nhello",
       false, "HTTP/1.0 200 OK\r\nContent-Length:  5 \r\n\r\nhello"},
      {"negative length gives no body", "GET", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n",
       false, "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n"},
      {"no length: until the origin closes", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil close", true,
       "HTTP/1.0 200 OK\r\n\r\nuntil close"},
      {"length that is no number: until the origin closes", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: ten\r\n\r\nuntil close", true,
       "HTTP/1.0 200 OK\r\nContent-Length: ten\r\n\r\nuntil close"},
      {"length beyond 32 bits: until the origin closes", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\nuntil close", true,
       "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\nuntil close"},
      {"origin header lines: bare LF and leading dots", "GET",
       "HTTP/1.0 200 OK\n..x: y\nContent-Length: 2\n\nok", false,
       "HTTP/1.0 200 OK\r\n.x: y\r\nContent-Length: 2\r\n\r\nok"},
      {"status line only", "GET", "HTTP/1.0 200 OK\r\n\r\n", true, "HTTP/1.0 200 OK\r\n\r\n"},
      {"binary body", "GET", "HTTP/1.0 200 OK\r\n\r\n" + binary, true,
       "HTTP/1.0 200 OK\r\n\r\n" + binary},
      {"origin closes before the announced length", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", true,
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
      {"204 from an origin that stays open", "GET",
       "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"},
      {"304 from an origin that stays open", "GET",
       "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 120\r\n\r\n", false,
       "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 120\r\n\r\n"},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
      {"HEAD without a length", "HEAD", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n"},
      {"interim 100 then the response", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"interim 103 with headers then a 304", "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n", false,
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n"},
      {"response to POST", "POST", "HTTP/1.0 201 Created\r\nContent-Length: 4\r\n\r\ndone", false,
       "HTTP/1.0 201 Created\r\nContent-Length: 4\r\n\r\ndone"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(respond(c.reply, 0, !c.originCloses));
    Proxy proxy;
    Peer client = proxy.exchange(c.method + " http://" + origin.address() + "/r HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.received, c.expected);
    EXPECT_TRUE(client.closed);
    ASSERT_TRUE(origin.waitServed());
    if (!c.originCloses) {
      EXPECT_TRUE(origin.closedByProxy());
    }
  }
}

// The request and the response each arrive in two pieces, split at every point in turn.
TEST(ProxyRelay, PiecesSplitAnywhereArriveWhole) {
  const std::string reply = "HTTP/1.0 200 OK\r\n..B: 2\r\nContent-Length: 4\r\n\r\nBODY";
  std::atomic<std::size_t> round{0};
  Origin origin(
      [&](Peer &p) {
        std::size_t k = 1 + round++ % (reply.size() - 1);
        p.readUntil("\r\n\r\n");
        p.readCount(p.received.find("\r\n\r\n") + 4 + 4);
        p.send(reply.substr(0, k));
        p.send(reply.substr(k));
        p.readToClose();
      },
      1000);
  Proxy proxy;
  const std::string request =
      "POST http://" + origin.address() + "/f HTTP/1.0\r\n..A: 1\r\nContent-Length: 4\r\n\r\nbody";
  for (std::size_t k = 1; k < request.size(); ++k) {
    SCOPED_TRACE(k);
    Peer client = proxy.connect();
    client.send(request.substr(0, k));
    client.send(request.substr(k));
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, "HTTP/1.0 200 OK\r\n.B: 2\r\nContent-Length: 4\r\n\r\nBODY");
    ASSERT_TRUE(origin.waitServed(k));
    EXPECT_EQ(origin.received(k - 1), "POST /f HTTP/1.0\r\n.A: 1\r\nContent-Length: 4\r\n\r\nbody");
  }
}

TEST(ProxyRelay, ClientHasTheFirstBodyBytesWhileTheOriginStillSends) {
  const struct {
    const char *name;
    std::string head;
  } cases[] = {{"with a length", "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n"},
               {"until the origin closes", "HTTP/1.0 200 OK\r\n\r\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> clientHasFirst;
    Origin origin([&, released = clientHasFirst.get_future().share()](Peer &p) {
      p.readUntil("\r\n\r\n");
      p.send(c.head + "first");
      released.wait_for(2 * kLimit); // longer than the client waits for "first"
      p.send("second");
    });
    Proxy proxy;
    Peer client = proxy.connect();
    client.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.readUntil("first"));
    clientHasFirst.set_value();
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, c.head + "firstsecond");
  }
}

TEST(ProxyRelay, MegabyteBodiesPassIntact) {
  const std::string upload = pattern(5u << 20, 3); // beyond what is kept in memory
  const std::string download = pattern(3u << 20, 4);
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n";
  Origin origin(respond(reply + download, upload.size()));
  Proxy proxy;
  const std::string head = "POST http://" + origin.address() +
                           "/up HTTP/1.0\r\nContent-Length: " + std::to_string(upload.size()) +
                           "\r\n\r\n";
  Peer client = proxy.exchange(head + upload);
  EXPECT_TRUE(client.closed);
  EXPECT_EQ(client.received.size(), reply.size() + download.size());
  EXPECT_TRUE(client.received == reply + download);
  ASSERT_TRUE(origin.waitServed());
  const std::string expected =
      "POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload;
  EXPECT_EQ(origin.received().size(), expected.size());
  EXPECT_TRUE(origin.received() == expected);
}

// A client that goes on sending after its request (a body the proxy does not read) and is
// not yet reading: closing its connection must not throw away the end of the response.
TEST(ProxyRelay, ClientStillSendingWhenTheResponseEndsLosesNoByte) {
  const std::string download = pattern(1u << 20, 8);
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n";
  Origin origin(respond(reply + download));
  Proxy proxy;
  Peer client = proxy.connect();
  client.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
  KeepSending upload(client, 9);
  EXPECT_TRUE(origin.waitServed()); // the response has been relayed
  client.readToClose();
  upload.Stop();
  EXPECT_EQ(client.received.size(), reply.size() + download.size());
  EXPECT_TRUE(client.received == reply + download);
}

TEST(ProxyRelay, ExpectContinueIsAnsweredBeforeTheBody) {
  struct Case {
    const char *name;
    std::string version;
    std::string expect;
    bool interim;
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1", "Expect: 100-continue", true},
      {"any letter case", "HTTP/1.1", "expect: 100-Continue", true},
      {"HTTP/1.0 gets none", "HTTP/1.0", "Expect: 100-continue", false},
  };
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(respond(kReply, 5));
    Proxy proxy;
    Peer client = proxy.connect();
    std::string head = "POST http://" + origin.address() + "/up " + c.version + "\r\nHost: h\r\n" +
                       c.expect + "\r\nContent-Length: 5\r\n\r\n";
    client.send(head);
    if (c.interim) {
      ASSERT_TRUE(client.readUntil("\r\n\r\n"));
      EXPECT_EQ(client.received, kContinue);
      EXPECT_FALSE(origin.contacted());
    }
    client.send("hello");
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, (c.interim ? kContinue : "") + kReply);
    ASSERT_TRUE(origin.waitServed());
    EXPECT_EQ(origin.received(),
              "POST /up HTTP/1.0\r\nHost: h\r\n" + c.expect + "\r\nContent-Length: 5\r\n\r\nhello");
  }
}

struct FailureCase {
  const char *name;
  std::string request;        // "{origin}", "{port}", "{refused}" are filled in
  Origin::Script origin = {}; // none: the origin must not even be contacted
  bool halfClose = false;     // the client shuts its sending side after the request
};

// Every failure before the response ends the client's connection with nothing written to it.
TEST(ProxyFailures, CloseTheClientWithNothingWritten) {
  const std::string longLine = "X-Long: " + std::string(17000, 'a') + "\r\n";
  const FailureCase cases[] = {
      {"GET: a header line over 16384 bytes",
       "GET http://{origin}/ HTTP/1.0\r\n" + longLine + "\r\n"},
      {"GET: client closes inside its header block", "GET http://{origin}/ HTTP/1.0\r\nA: b\r\n",
       nullptr, true},
      {"GET: no target", "GET\r\nHost: h\r\n\r\n"},
      {"GET: relative target", "GET /index.html HTTP/1.0\r\nHost: {origin}\r\n\r\n"},
      {"GET: port 0", "GET http://127.0.0.1:0/ HTTP/1.0\r\n\r\n"},
      {"GET: host does not resolve", "GET http://nonexistent.invalid/ HTTP/1.0\r\n\r\n"},
      {"GET: connection refused", "GET http://{refused}/ HTTP/1.0\r\n\r\n"},
      {"POST: negative length", "POST http://{origin}/ HTTP/1.0\r\nContent-Length: -1\r\n\r\n"},
      {"POST: client closes before its body has arrived",
       "POST http://{origin}/ HTTP/1.0\r\nContent-Length: 10\r\n\r\nhalf", nullptr, true},
      {"POST: a huge length and a client that closes early",
       "POST http://{origin}/ HTTP/1.0\r\nContent-Length: 2147483647\r\n\r\nhalf", nullptr, true},
      {"HEAD: connection refused", "HEAD http://{refused}/ HTTP/1.0\r\n\r\n"},
      {"origin closes without a word", "GET http://{origin}/ HTTP/1.0\r\n\r\n",
       [](Peer &p) { p.readUntil("\r\n\r\n"); }},
      {"origin closes inside its header block", "GET http://{origin}/ HTTP/1.0\r\n\r\n",
       [](Peer &p) {
         p.readUntil("\r\n\r\n");
         p.send("HTTP/1.0 200 OK\r\nServer: x\r\n");
       }},
      {"origin header line over 16384 bytes", "GET http://{origin}/ HTTP/1.0\r\n\r\n",
       [&](Peer &p) {
         p.readUntil("\r\n\r\n");
         p.send("HTTP/1.0 200 OK\r\n" + longLine + "\r\nbody");
         p.readToClose();
       }},
      {"CONNECT: a header line over 16384 bytes",
       "CONNECT {origin} HTTP/1.1\r\n" + longLine + "\r\n"},
      {"CONNECT: client closes inside its header block", "CONNECT {origin} HTTP/1.1\r\nA: b\r\n",
       nullptr, true},
      {"CONNECT: no target", "CONNECT\r\nHost: h\r\n\r\n"},
      {"CONNECT: empty host", "CONNECT :{port} HTTP/1.1\r\n\r\n"},
      {"CONNECT: port 0", "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n"},
      {"CONNECT: host does not resolve", "CONNECT nonexistent.invalid:443 HTTP/1.1\r\n\r\n"},
      {"CONNECT: connection refused", "CONNECT {refused} HTTP/1.1\r\n\r\n"},
  };
  auto [refusing, refusedPort] = bindLoopback("127.0.0.1", false); // bound, never listening
  ASSERT_TRUE(refusing.valid());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(c.origin);
    Proxy proxy;
    std::string request = substitute(c.request, "{origin}", origin.address());
    request = substitute(request, "{port}", std::to_string(origin.port()));
    request = substitute(request, "{refused}", "127.0.0.1:" + std::to_string(refusedPort));
    Peer client = proxy.connect();
    client.send(request);
    if (c.halfClose)
      client.shutdownWrite();
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, "");
    if (!c.origin) {
      EXPECT_FALSE(origin.contacted());
    }
  }
}

// A client that has gone while its response is relayed ends the request: the outbound
// connection is closed, and the next client is served as usual.
TEST(ProxyFailures, ClientGoneDuringTheResponseClosesTheOrigin) {
  const std::string body = pattern(4u << 20, 8);
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Origin origin(respond(reply), 2);
  Proxy proxy;
  Peer gone = proxy.connect();
  gone.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
  gone.close();
  ASSERT_TRUE(origin.waitServed());
  EXPECT_TRUE(origin.closedByProxy());

  Peer next = proxy.exchange("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(next.received.size(), reply.size());
  EXPECT_TRUE(next.received == reply);
  EXPECT_TRUE(next.closed);
}

// The document event: what it sees, and what the client gets for what it does.
TEST(ProxyDocumentEvent, InspectsReplacesOrFailsTheBody) {
  enum class Action { Keep, Replace, Rewrite, Raise };
  struct Case {
    const char *name;
    std::string reply;
    Action action;
    std::string expected; // what the client receives
    bool fires;
    std::string body; // what the event found in the stream
  } cases[] = {
      {"kept", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", Action::Keep,
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
      {"kept, read until the origin closes", "HTTP/1.0 200 OK\r\n\r\nhello", Action::Keep,
       "HTTP/1.0 200 OK\r\n\r\nhello", true, "hello"},
      {"empty body", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", Action::Keep,
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true, ""},
      {"replaced by a stream positioned at its end",
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", Action::Replace,
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nanother, longer body", true, "hello"},
      {"rewritten in place", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", Action::Rewrite,
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nHELLO!", true, "hello"},
      {"the event raises", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", Action::Raise,
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", true, "hello"},
      {"origin closes before the announced length",
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", Action::Keep,
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m; // the event runs on the connection's thread
    int calls = 0;
    std::string document, body;
    std::vector<std::string> headers;
    Origin origin(respond(c.reply, 0, false));
    Proxy proxy([&](TIdHTTPProxyServer &, const std::string &ADocument,
                    std::unique_ptr<TStream> &VStream, const TIdHeaderList &AHeaders) {
      std::lock_guard lock(m);
      ++calls;
      document = ADocument;
      headers = AHeaders.Lines();
      EXPECT_EQ(VStream->Position(), 0);
      body = VStream->ReadAll();
      if (c.action == Action::Replace) {
        VStream = std::make_unique<TMemoryStream>();
        VStream->Write(std::string_view("another, longer body"));
      } else if (c.action == Action::Rewrite) {
        VStream->SetSize(0);
        VStream->Write(std::string_view("HELLO!"));
      } else if (c.action == Action::Raise) {
        throw EIdException("no");
      }
    });
    Peer client = proxy.exchange("GET http://" + origin.address() +
                                 "/dir/page.html?x=1#frag HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.received, c.expected);
    EXPECT_TRUE(client.closed);
    std::lock_guard lock(m);
    EXPECT_EQ(calls, c.fires ? 1 : 0);
    if (c.fires) {
      EXPECT_EQ(document, "/dir/page.html?x=1");
      EXPECT_EQ(body, c.body);
      ASSERT_FALSE(headers.empty());
      EXPECT_EQ(headers[0], "HTTP/1.0 200 OK");
    }
  }
}

// A request stuck on a silent peer ends within a second of deactivation, and both its
// connections are closed.
TEST(ProxyServer, DeactivationEndsStuckRequestsWithinASecond) {
  struct Case {
    const char *name;
    std::string request;
    std::string partial; // what the origin sends before it falls silent
  } cases[] = {
      {"GET waiting for the response head", "GET http://{origin}/ HTTP/1.0\r\n\r\n", ""},
      {"GET inside the body", "GET http://{origin}/ HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nsome"},
      {"POST waiting for the response head",
       "POST http://{origin}/ HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", ""},
      {"idle tunnel", "CONNECT {origin} HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> reached;
    Origin origin([&](Peer &p) {
      if (!c.request.starts_with("CONNECT"))
        p.readUntil("\r\n\r\n");
      p.send(c.partial);
      reached.set_value();
      p.readToClose();
    });
    Proxy proxy;
    Peer client = proxy.connect();
    client.send(substitute(c.request, "{origin}", origin.address()));
    ASSERT_EQ(reached.get_future().wait_for(kLimit), std::future_status::ready);
    if (!c.partial.empty()) {
      ASSERT_TRUE(client.readUntil("some"));
    }

    auto start = Clock::now();
    auto stopped = std::async(std::launch::async, [&] { proxy.server.SetActive(false); });
    ASSERT_EQ(stopped.wait_for(kLimit), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(client.readToClose());
    ASSERT_TRUE(origin.waitServed());
    EXPECT_TRUE(origin.closedByProxy());
  }
}

} // namespace
