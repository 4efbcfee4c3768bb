/*
 * Drives TIdHTTPProxyServer end to end through the fixture. An Origin runs a script on each
 * connection it accepts, a Proxy owns the server under test, and a Peer plays the client and
 * collects what it received and whether the connection was closed. The tests cover the request as
 * rebuilt for the origin, the response as relayed back, failures answered with the proxy's own
 * HTTP/1.0 text reply before any answer has begun, the document event that sees the body, and
 * stopping while requests are stuck. Most cases build a fresh Origin and Proxy, so no state passes
 * from one case to the next.
 */
#include "proxy/IdHTTPProxyServer.h"

#include "ProxyFixture.h"
#include "net/IdException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace {

using namespace proxytest;

// A complete reply whose body is the 2 bytes "ok". The HEAD case expects it with those last 2
// bytes cut off.
const std::string kReply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

// An unconfigured server: port 8080, a 200 greeting and a 400 unknown-command reply, both without
// text, and no command handlers yet.
TEST(ProxyServer, DefaultsBeforeTheOwnersSettings) {
  TIdHTTPProxyServer server;
  EXPECT_EQ(server.DefaultPort(), 8080);
  EXPECT_EQ(server.Greeting().Code(), "200");
  EXPECT_TRUE(server.Greeting().Text().empty());
  EXPECT_EQ(server.ReplyUnknownCommand().Code(), "400");
  EXPECT_TRUE(server.ReplyUnknownCommand().Text().empty());
  EXPECT_EQ(server.CommandHandlers().Count(), 0);
}

// The handler list is checked only after three activations, so running the installation again on
// each restart would show up as extra entries.
TEST(ProxyServer, HandlersAreInstalledOnceAcrossRestarts) {
  // One origin serves all three rounds; waitServed(round + 1) counts the requests it has served so
  // far.
  Origin origin(respond(kReply), 3);
  Proxy proxy;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The fixture's Proxy is already active in round 0. Later rounds reactivate what the end of
    // the previous round stopped.
    if (round > 0)
      proxy.server.SetActive(true);
    Peer client = proxy.exchange(
        substitute("GET http://{origin}/ HTTP/1.0\r\n\r\n", "{origin}", origin.address()));
    EXPECT_EQ(client.received, closing(kReply)); // served once, no greeting
    EXPECT_TRUE(client.closed);
    ASSERT_TRUE(origin.waitServed(static_cast<std::size_t>(round) + 1));
    proxy.server.SetActive(false);
  }
  // GET, POST, HEAD and CONNECT first, then the other methods, hidden from Help, then Help.
  TIdCommandHandlers &handlers = proxy.server.CommandHandlers();
  // More than five entries: the four named methods, at least one other method, and Help last.
  ASSERT_GT(handlers.Count(), 5);
  const char *words[] = {"GET", "POST", "HEAD", "CONNECT"};
  for (int i = 0; i < handlers.Count(); ++i) {
    SCOPED_TRACE(handlers[i].Command);
    // Only the last entry may be Help.
    bool help = i == handlers.Count() - 1;
    if (i < 4) {
      EXPECT_EQ(handlers[i].Command, words[i]);
    }
    EXPECT_EQ(handlers[i].Command == "Help", help);
    // Every handler except Help disconnects when it is done, which is why each relayed request
    // ends with the close.
    EXPECT_EQ(handlers[i].Disconnect, !help);
    // Only the first four and Help are visible to Help.
    EXPECT_EQ(handlers[i].HelpVisible, i < 4 || help);
    EXPECT_TRUE(handlers[i].ParseParams);
  }
  // No greeting line is set, so a client's first bytes come from its request's answer.
  EXPECT_FALSE(proxy.server.Greeting().HasReply());
}

TEST(ProxyServer, WordsThatAreNoMethodGetTheUnknownCommandReplyAndTheConnectionStays) {
  for (std::string word : {"BREW", "hello there", "PURGE /x HTTP/1"}) {
    SCOPED_TRACE(word);
    Origin origin(respond(kReply));
    Proxy proxy;
    Peer client = proxy.connect();
    // The expected reply is a continuation line "400-UNKNOW COMMAND" followed by "400 " and the
    // word as sent, spaces included.
    std::string expected = "400-UNKNOW COMMAND\r\n400 " + word + "\r\n";
    client.send(word + "\r\n");
    // readCount waits for exactly that many bytes, not for a close, because the connection is
    // meant to stay open.
    ASSERT_TRUE(client.readCount(expected.size()));
    EXPECT_EQ(client.received, expected);
    // Still open: the next request line on it is served.
    client.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, expected + closing(kReply));
  }
}

// A request in HTTP's form with a method that is not relayed is answered and closed: none of its
// header or body lines is ever read as a request of its own.
TEST(ProxyServer, UnknownMethodsOfHTTPRequestsGet501AndTheClose) {
  // "GETX" shows a method is matched as a whole word, not as a prefix of a known one.
  for (std::string method : {"BREW", "PRI", "GETX", "put-it", "PURGE"}) {
    SCOPED_TRACE(method);
    Origin secret(respond(kReply));
    Proxy proxy;
    // A complete GET for /secret hidden as the body. If the proxy read the body as request lines,
    // it would connect to the origin named "secret".
    std::string smuggled = "GET http://" + secret.address() + "/secret HTTP/1.0\r\n\r\n";
    // Content-Length covers exactly the smuggled bytes, so they form the body of the request in
    // HTTP's framing.
    Peer client = proxy.exchange(method + " http://" + secret.address() + "/ HTTP/1.1\r\n" +
                                 "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                                 smuggled);
    EXPECT_TRUE(client.closed);
    EXPECT_TRUE(client.received.starts_with("HTTP/1.0 501 Not Implemented\r\n")) << client.received;
    EXPECT_NE(client.received.find("Calvoran does not relay the method " + method + "."),
              std::string::npos);
    // Beyond the 501, the proxy never connected to the origin at all.
    EXPECT_FALSE(secret.contacted());
  }
}

// One request rebuilt for the origin. body tells the origin's script how many bytes follow the
// head, and ip is where that origin listens, so the "::1" case needs IPv6 loopback.
struct RequestCase {
  const char *name;
  std::string request;          // from the client; "{origin}" is the origin's host:port
  std::string expected;         // what the origin receives
  std::size_t body = 0;         // request body bytes
  bool head = false;            // a HEAD request: the client gets no body
  const char *ip = "127.0.0.1"; // where the origin listens
};

TEST(ProxyRelay, OriginReceivesTheRebuiltRequest) {
  // 300 bytes from the fixture's pattern, used to check that a body passes byte for byte.
  const std::string binary = pattern(300, 1);
  // In each case the absolute URL becomes a path (the fragment dropped), Host names the URL's
  // host, and "Connection: close" is appended. The hop lines (Proxy-Connection, Connection, the
  // names Connection lists, Keep-Alive, Proxy-Authorization) are dropped. A body is cut to its
  // length, so Content-Length 3 with "hello" sends "hel".
  const RequestCase cases[] = {
      {"host without a path", "GET http://{origin} HTTP/1.0\r\n\r\n",
       "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"path, document and parameters; no bookmark",
       "GET http://{origin}/a/b.html?x=1&y=2#top HTTP/1.1\r\nHost: {origin}\r\n\r\n",
       "GET /a/b.html?x=1&y=2 HTTP/1.1\r\nHost: {origin}\r\nConnection: close\r\n\r\n"},
      {"user name and password are not sent", "GET http://me:secret@{origin}/p HTTP/1.0\r\n\r\n",
       "GET /p HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"header lines unchanged and in order, but those for this hop; Host names the URL's host",
       "GET http://{origin}/ HTTP/1.1\r\nHost: example.test\r\nProxy-Connection: keep-alive\r\n"
       "Connection: keep-alive, X-Hop\r\nAccept: */*\r\nX-Hop: 1\r\nAccept: text/html\r\n"
       "Keep-Alive: 300\r\nProxy-Authorization: Basic dTpw\r\nx-odd:  spaced \t\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: {origin}\r\nAccept: */*\r\nAccept: text/html\r\n"
       "x-odd:  spaced \t\r\nConnection: close\r\n\r\n"},
      {"a Host line that names the URL's host stays as written",
       "GET http://{origin}/ HTTP/1.1\r\nhost:{origin} \r\n\r\n",
       "GET / HTTP/1.1\r\nhost:{origin} \r\nConnection: close\r\n\r\n"},
      {"the proxy's own lines stay with it",
       "GET http://{origin}/ HTTP/1.1\r\nproxy-authorization: Basic dTpw\r\nA: 1\r\n"
       "PROXY-CONNECTION:close\r\nProxy-Agent: x\r\n\r\n",
       "GET / HTTP/1.1\r\nA: 1\r\nProxy-Agent: x\r\nHost: {origin}\r\nConnection: close\r\n\r\n"},
      {"Connection never takes away what frames the body",
       "POST http://{origin}/f HTTP/1.0\r\nConnection: Content-Length, Host\r\nHost: h\r\n"
       "Content-Length: 2\r\n\r\nab",
       "POST /f HTTP/1.0\r\nHost: {origin}\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab", 2},
      {"a query without a path", "GET http://{origin}?q=1#f HTTP/1.0\r\n\r\n",
       "GET /?q=1 HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"backslashes become slashes in the path only",
       "GET http://{origin}\\a\\b?path=C:\\Users\\me&re=a\\d+ HTTP/1.0\r\n\r\n",
       "GET /a/b?path=C:\\Users\\me&re=a\\d+ HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"a header line over 16384 bytes",
       "GET http://{origin}/ HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "GET / HTTP/1.0\r\nX: " + std::string(20000, 'a') + "\r\nConnection: close\r\n\r\n"},
      {"two leading dots lose one",
       "GET http://{origin}/ HTTP/1.0\r\n..a: 1\r\n.b: 2\r\n...c\r\n\r\n",
       "GET / HTTP/1.0\r\n.a: 1\r\n.b: 2\r\n..c\r\nConnection: close\r\n\r\n"},
      {"bare LF lines end in CR LF", "GET http://{origin}/ HTTP/1.0\nA: 1\r\nB: 2\n\n",
       "GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\nConnection: close\r\n\r\n"},
      {"method word in upper case", "get http://{origin}/x HTTP/1.0\r\n\r\n",
       "GET /x HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"HEAD", "HEAD http://{origin}/x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HEAD /x HTTP/1.1\r\nHost: {origin}\r\nConnection: close\r\n\r\n", 0, true},
      {"POST without a length sends no body", "POST http://{origin}/f HTTP/1.0\r\nA: b\r\n\r\n",
       "POST /f HTTP/1.0\r\nA: b\r\nConnection: close\r\n\r\n"},
      {"GET with a body sends it",
       "GET http://{origin}/_search HTTP/1.1\r\nContent-Length: 4\r\n\r\n{}{}",
       "GET /_search HTTP/1.1\r\nContent-Length: 4\r\nHost: {origin}\r\nConnection: "
       "close\r\n\r\n{}{}",
       4},
      {"two equal lengths",
       "PUT http://{origin}/f HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
       "PUT /f HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
       2},
      {"POST body of the announced length",
       "POST http://{origin}/f HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
       "POST /f HTTP/1.0\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 5},
      {"POST length with blanks around it",
       "POST http://{origin}/f HTTP/1.0\r\nContent-Length:  5 \r\n\r\nhello",
       "POST /f HTTP/1.0\r\nContent-Length:  5 \r\nConnection: close\r\n\r\nhello", 5},
      {"POST sends no byte past the length",
       "POST http://{origin}/f HTTP/1.0\r\nContent-Length: 3\r\n\r\nhello",
       "POST /f HTTP/1.0\r\nContent-Length: 3\r\nConnection: close\r\n\r\nhel", 3},
      {"bracketed IPv6 host", "GET http://{origin}/v6 HTTP/1.0\r\n\r\n",
       "GET /v6 HTTP/1.0\r\nConnection: close\r\n\r\n", 0, false, "::1"},
      {"POST binary body",
       "POST http://{origin}/f HTTP/1.0\r\nContent-Length: 300\r\n\r\n" + binary,
       "POST /f HTTP/1.0\r\nContent-Length: 300\r\nConnection: close\r\n\r\n" + binary, 300},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The origin listens on c.ip and expects c.body body bytes after the head.
    Origin origin(respond(kReply, c.body), 1, c.ip);
    Proxy proxy;
    Peer client = proxy.exchange(substitute(c.request, "{origin}", origin.address()));
    // For HEAD, the client gets kReply without its 2-byte body.
    EXPECT_EQ(client.received, closing(c.head ? kReply.substr(0, kReply.size() - 2) : kReply));
    EXPECT_TRUE(client.closed);
    ASSERT_TRUE(origin.waitServed());
    // What the origin got is compared with the expected text after forwarded() applies the proxy
    // server's settings to it.
    EXPECT_EQ(origin.received(),
              forwarded(substitute(c.expected, "{origin}", origin.address()), proxy.server));
    // The proxy, not the origin, closed the outbound connection after the reply.
    EXPECT_TRUE(origin.closedByProxy());
  }
}

// One origin reply and what the client must receive for it.
struct ResponseCase {
  const char *name;
  std::string method;
  std::string reply;    // what the origin sends
  bool originCloses;    // after the reply; otherwise it waits for the proxy to close
  std::string expected; // what the client receives
};

TEST(ProxyRelay, ClientReceivesTheResponseUnchanged) {
  // 100000 pattern bytes, read until the origin closes because no length is announced.
  const std::string binary = pattern(100000, 7);
  // The relay ends a response at its announced length and cuts the rest, e.g. 10 announced with 15
  // sent gives "0123456789". Without a usable length it reads until the origin closes. A 204, a
  // 304 or a HEAD answer ends at the head, and a chunked body ends after its last chunk and
  // trailer, so "EXTRA" is never sent. Interim 1xx answers pass before the final one.
  const ResponseCase cases[] = {
      {"body of the announced length", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       false, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"10 announced and 15 sent relays 10", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde", false,
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789"},
      {"length 0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"length with blanks around it", "GET", "HTTP/1.0 200 OK\r\nContent-Length:  5 \r\n\r\nhello",
       false, "HTTP/1.0 200 OK\r\nContent-Length:  5 \r\nConnection: close\r\n\r\nhello"},
      {"negative length: until the origin closes", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nuntil close", true,
       "HTTP/1.0 200 OK\r\nContent-Length: -5\r\nConnection: close\r\n\r\nuntil close"},
      {"no length: until the origin closes", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil close", true,
       "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nuntil close"},
      {"length that is no number: until the origin closes", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: ten\r\n\r\nuntil close", true,
       "HTTP/1.0 200 OK\r\nContent-Length: ten\r\nConnection: close\r\n\r\nuntil close"},
      {"hexadecimal length: until the origin closes", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: 0x5\r\n\r\nuntil close", true,
       "HTTP/1.0 200 OK\r\nContent-Length: 0x5\r\nConnection: close\r\n\r\nuntil close"},
      {"length beyond 32 bits is a length", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\nbody cut short", true,
       "HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\nConnection: close\r\n\r\nbody cut short"},
      {"origin header lines: bare LF and leading dots", "GET",
       "HTTP/1.0 200 OK\n..x: y\nContent-Length: 2\n\nok", false,
       "HTTP/1.0 200 OK\r\n.x: y\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"status line only", "GET", "HTTP/1.0 200 OK\r\n\r\n", true,
       "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n"},
      {"binary body", "GET", "HTTP/1.0 200 OK\r\n\r\n" + binary, true,
       "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + binary},
      {"origin closes before the announced length", "GET",
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", true,
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhello"},
      {"204 from an origin that stays open", "GET",
       "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"304 from an origin that stays open", "GET",
       "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 120\r\n\r\n", false,
       "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 120\r\nConnection: "
       "close\r\n\r\n"},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n"},
      {"HEAD without a length", "HEAD", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"interim 100 then the response", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: "
       "close\r\n\r\nok"},
      {"interim 103 with headers then a 304", "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n", false,
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
      {"a chunked answer ends with its last chunk while the origin stays open", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nT: 1\r\n\r\nEXTRA",
       false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n0\r\nT: 1\r\n\r\n"},
      {"Transfer-Encoding wins over Content-Length", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"Transfer-Encoding not chunked: until the origin closes", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nzipped", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n"
       "Connection: close\r\n\r\nzipped"},
      {"a folded answer line joins the line before it; a CR inside a line is a space", "GET",
       "HTTP/1.1 200 OK\r\n folded after the status line\r\nX-A: 1\r\n \t2\r\nX-B: a\rb\r\n"
       "Content-Length: 2\r\n\r\nok",
       false,
       "HTTP/1.1 200 OK\r\nX-A: 1 2\r\nX-B: a b\r\nContent-Length: 2\r\nConnection: "
       "close\r\n\r\nok"},
      {"the origin's Connection and Keep-Alive give way to the close", "GET",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive,\r\n Upgrade\r\nKeep-Alive: timeout=5\r\n"
       "X: 1\r\nContent-Length: 2\r\n\r\nok",
       false, "HTTP/1.1 200 OK\r\nX: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"response to POST", "POST", "HTTP/1.0 201 Created\r\nContent-Length: 4\r\n\r\ndone", false,
       "HTTP/1.0 201 Created\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // respond gets !originCloses, so an origin that does not close after its reply waits for the
    // proxy to close.
    Origin origin(respond(c.reply, 0, !c.originCloses));
    Proxy proxy;
    // A bare request line for /r with no header lines, so the request itself adds no framing.
    Peer client = proxy.exchange(c.method + " http://" + origin.address() + "/r HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.received, c.expected);
    EXPECT_TRUE(client.closed);
    ASSERT_TRUE(origin.waitServed());
    // Only an origin held open can show that the proxy closed it; an origin that closed first
    // leaves nothing to check.
    if (!c.originCloses) {
      EXPECT_TRUE(origin.closedByProxy());
    }
  }
}

// The request and the response each arrive in two pieces, split at every point in turn.
TEST(ProxyRelay, PiecesSplitAnywhereArriveWhole) {
  // The reply carries a two-dot header line, which the client must receive with one dot.
  const std::string reply = "HTTP/1.0 200 OK\r\n..B: 2\r\nContent-Length: 4\r\n\r\nBODY";
  // An atomic, since the origin's script runs on the server's connection threads.
  std::atomic<std::size_t> round{0};
  Origin origin(
      [&](Peer &p) {
        // k runs from 1 to size - 1: round % (size - 1) gives 0 to size - 2, plus 1. With a
        // 50-byte reply, k goes from 1 to 49, so neither piece is ever empty.
        std::size_t k = 1 + round++ % (reply.size() - 1);
        p.readUntil("\r\n\r\n");
        // Waits for the 4 body bytes too: the blank line's offset + 4 for "\r\n\r\n" + 4 for
        // "body".
        p.readCount(p.received.find("\r\n\r\n") + 4 + 4);
        p.send(reply.substr(0, k));
        p.send(reply.substr(k));
        // Holds the connection until the proxy closes it, so the end of the response comes from
        // the length alone.
        p.readToClose();
      },
      1000);
  Proxy proxy;
  const std::string request =
      "POST http://" + origin.address() + "/f HTTP/1.0\r\n..A: 1\r\nContent-Length: 4\r\n\r\nbody";
  // Every split point from 1 to size - 1, so both sends carry at least one byte.
  for (std::size_t k = 1; k < request.size(); ++k) {
    SCOPED_TRACE(k);
    Peer client = proxy.connect();
    client.send(request.substr(0, k));
    client.send(request.substr(k));
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received,
              closing("HTTP/1.0 200 OK\r\n.B: 2\r\nContent-Length: 4\r\n\r\nBODY"));
    // After the k-th exchange the origin has served k requests, and received(k - 1) is the k-th
    // connection's bytes.
    ASSERT_TRUE(origin.waitServed(k));
    EXPECT_EQ(origin.received(k - 1),
              forwarded(closing("POST /f HTTP/1.0\r\n.A: 1\r\nContent-Length: 4\r\n\r\nbody"),
                        proxy.server));
  }
}

TEST(ProxyRelay, ClientHasTheFirstBodyBytesWhileTheOriginStillSends) {
  // One case with a Content-Length and one without, so streaming is checked for both ways of
  // ending a body.
  const struct {
    const char *name;
    std::string head;
  } cases[] = {{"with a length", "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n"},
               {"until the origin closes", "HTTP/1.0 200 OK\r\n\r\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> clientHasFirst;
    // The origin withholds "second" until the client has seen "first". A proxy that buffered the
    // whole body would leave the client's readUntil waiting in vain.
    Origin origin([&, released = clientHasFirst.get_future().share()](Peer &p) {
      p.readUntil("\r\n\r\n");
      p.send(c.head + "first");
      // Bounded, so a failing run still ends.
      released.wait_for(2 * kLimit); // longer than the client waits for "first"
      p.send("second");
    });
    Proxy proxy;
    Peer client = proxy.connect();
    client.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.readUntil("first"));
    // Sent only now, so "first" can have reached the client only while the origin was still
    // holding the rest.
    clientHasFirst.set_value();
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, closing(c.head + "firstsecond"));
  }
}

TEST(ProxyRelay, MegabyteBodiesPassIntact) {
  // 5u << 20 is 5 * 1048576 = 5242880 bytes.
  const std::string upload = pattern(5u << 20, 3); // beyond what is kept in memory
  // 3u << 20 = 3145728 bytes for the response body.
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
  // The sizes are compared first so a failure prints two numbers. The EXPECT_TRUE on == then
  // checks the content without printing megabytes.
  EXPECT_EQ(client.received.size(), closing(reply).size() + download.size());
  EXPECT_TRUE(client.received == closing(reply) + download);
  ASSERT_TRUE(origin.waitServed());
  const std::string expected =
      forwarded(closing("POST /up HTTP/1.0\r\nContent-Length: " + std::to_string(upload.size()) +
                        "\r\n\r\n"),
                proxy.server) +
      upload;
  // The same split, sizes first, applies to what the origin got: the forwarded head followed by
  // the whole upload.
  EXPECT_EQ(origin.received().size(), expected.size());
  EXPECT_TRUE(origin.received() == expected);
}

// A client that goes on sending after its request (a body the proxy does not read) and is
// not yet reading: closing its connection must not throw away the end of the response.
TEST(ProxyRelay, ClientStillSendingWhenTheResponseEndsLosesNoByte) {
  // A 1 MiB (1u << 20 bytes) response, so the end of the relay reaches the client's connection
  // while the client is still sending.
  const std::string download = pattern(1u << 20, 8);
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n";
  Origin origin(respond(reply + download));
  Proxy proxy;
  Peer client = proxy.connect();
  client.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
  // From here the client keeps sending bytes past its request and reads nothing.
  KeepSending upload(client, 9);
  // The client starts reading only once the origin has served the whole response.
  EXPECT_TRUE(origin.waitServed()); // the response has been relayed
  client.readToClose();
  // The upload stops only after the client has read up to the close.
  upload.Stop();
  EXPECT_EQ(client.received.size(), closing(reply).size() + download.size());
  EXPECT_TRUE(client.received == closing(reply) + download);
}

// "100 Continue" goes only to HTTP/1.1 clients, and the Expect line matches in any letter case.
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
    std::string head = "POST http://" + origin.address() + "/up " + c.version +
                       "\r\nHost: " + origin.address() + "\r\n" + c.expect +
                       "\r\nContent-Length: 5\r\n\r\n";
    client.send(head);
    // In the interim cases the 100 must come before the client sends its body; for HTTP/1.0 the
    // body follows the head at once.
    if (c.interim) {
      ASSERT_TRUE(client.readUntil("\r\n\r\n"));
      EXPECT_EQ(client.received, kContinue);
    }
    client.send("hello");
    EXPECT_TRUE(client.readToClose());
    // The interim answer comes first, then the origin's relayed reply.
    EXPECT_EQ(client.received, (c.interim ? kContinue : "") + closing(kReply));
    ASSERT_TRUE(origin.waitServed());
    // The Expect line reaches the origin unchanged, in its place among the header lines.
    EXPECT_EQ(origin.received(),
              forwarded("POST /up " + c.version + "\r\nHost: " + origin.address() + "\r\n" +
                            c.expect + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
                        proxy.server));
  }
}

// One request that fails before any answer has begun, and the proxy's own reply for it.
struct FailureCase {
  const char *name;
  std::string request;        // "{origin}", "{port}", "{refused}", "{refused6}" are filled in
  int status;                 // of the proxy's answer; 0: nothing is written
  const char *reason = "";    // a piece of the answer's text
  Origin::Script origin = {}; // none: the origin must not even be contacted
  bool halfClose = false;     // the client shuts its sending side after the request
};

// A failure before the answer has begun gets the proxy's own answer, then the close.
TEST(ProxyFailures, AreAnsweredInHTTPBeforeTheAnswerBegins) {
  // "X-Big: " + 66000 bytes + CR LF is 66009 bytes, above 64 KiB (65536), in a single header line.
  const std::string bigHead = "X-Big: " + std::string(66000, 'a') + "\r\n";
  // 1000 short lines of about 10 bytes each keep the head near 10 KB, so only the line count can
  // exceed a limit.
  std::string manyLines;
  for (int i = 0; i < 1000; ++i)
    manyLines += "X-" + std::to_string(i) + ": y\r\n";
  // A 70000-byte path puts the request line alone over 64 KiB.
  const std::string longTarget =
      "GET http://{origin}/" + std::string(70000, 'p') + " HTTP/1.0\r\n\r\n";
  // An origin script that reads the request head, sends the given bytes and ends; with "" it sends
  // nothing.
  auto silentAfter = [](std::string reply) {
    return [reply](Peer &p) {
      p.readUntil("\r\n\r\n");
      p.send(reply);
    };
  };
  // Status 431 is for size limits, 400 for requests the proxy will not relay, 502 for an origin it
  // cannot reach or that gives no valid HTTP answer, and 0 for a client that shut its side inside
  // its head. Any host byte that is a control, an escape or beyond ASCII is refused before
  // resolving.
  const FailureCase cases[] = {
      {"GET: a head over 64 KiB", "GET http://{origin}/ HTTP/1.0\r\n" + bigHead + "\r\n", 431,
       "64 KiB"},
      {"GET: over 1000 header lines", "GET http://{origin}/ HTTP/1.0\r\n" + manyLines + "\r\n", 431,
       "1000 lines"},
      {"GET: a request line over 64 KiB", longTarget, 431, "64 KiB"},
      {"GET: client closes inside its header block", "GET http://{origin}/ HTTP/1.0\r\nA: b\r\n", 0,
       "", nullptr, true},
      {"GET: no target", "GET\r\nHost: h\r\n\r\n", 400, "absolute URL"},
      {"GET: relative target", "GET /index.html HTTP/1.0\r\nHost: {origin}\r\n\r\n", 400,
       "absolute URL"},
      {"GET: port 0", "GET http://127.0.0.1:0/ HTTP/1.0\r\n\r\n", 400, "port"},
      {"GET: port out of range", "GET http://127.0.0.1:65536/ HTTP/1.0\r\n\r\n", 400, "port"},
      {"GET: a port with letters", "GET http://{origin}8o8o/ HTTP/1.0\r\n\r\n", 400, "port"},
      {"GET: a port in exponent form", "GET http://127.0.0.1:1e3/ HTTP/1.0\r\n\r\n", 400, "port"},
      {"GET: a port beyond 32 bits", "GET http://127.0.0.1:99999999999999/ HTTP/1.0\r\n\r\n", 400,
       "port"},
      {"GET: a hexadecimal port", "GET http://127.0.0.1:0x50/ HTTP/1.0\r\n\r\n", 400, "port"},
      {"GET: a Pascal hexadecimal port", "GET http://127.0.0.1:$50/ HTTP/1.0\r\n\r\n", 400, "port"},
      {"GET: a port with a sign", "GET http://127.0.0.1:+80/ HTTP/1.0\r\n\r\n", 400, "port"},
      {"GET: an https URL is not sent in clear", "GET https://{origin}/ HTTP/1.1\r\n\r\n", 400,
       "not https://"},
      {"GET: nor one in capitals", "GET HTTPS://{origin}/ HTTP/1.1\r\n\r\n", 400, "not https://"},
      {"GET: an ftp URL", "GET ftp://{origin}/f HTTP/1.1\r\n\r\n", 400, "not ftp://"},
      {"GET: a wss URL", "GET wss://{origin}/ HTTP/1.1\r\n\r\n", 400, "not wss://"},
      {"GET: a NUL in the host",
       "GET http://127.0.0.1" + std::string(1, '\0') + ".corp.example:{port}/ HTTP/1.0\r\n\r\n",
       400, "host"},
      {"GET: a control byte in the host", "GET http://127.0.0.1\x01:{port}/ HTTP/1.0\r\n\r\n", 400,
       "host"},
      {"GET: a tab in the host", "GET http://127.0.0.1\t.x:{port}/ HTTP/1.0\r\n\r\n", 400, "host"},
      {"GET: an escape in the host", "GET http://127.0.0.1%00.x:{port}/ HTTP/1.0\r\n\r\n", 400,
       "host"},
      {"GET: a byte beyond ASCII in the host", "GET http://b\xc3\xa4r:{port}/ HTTP/1.0\r\n\r\n",
       400, "host"},
      {"CONNECT: a NUL in the host",
       "CONNECT 127.0.0.1" + std::string(1, '\0') + ".x:{port} HTTP/1.1\r\n\r\n", 400, "host"},
      {"CONNECT: a control byte in the host", "CONNECT 127.0.0.1\x7f:{port} HTTP/1.1\r\n\r\n", 400,
       "host"},
      {"GET: a folded header line", "GET http://{origin}/ HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n", 400,
       "folded"},
      {"GET: a CR inside a header line", "GET http://{origin}/ HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n", 400,
       "CR inside"},
      {"GET: two Host lines", "GET http://{origin}/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "two Host"},
      {"GET: an origin-form target that holds ://", "GET /://{origin}/x HTTP/1.0\r\n\r\n", 400,
       "absolute URL"},
      {"GET: white space before a colon",
       "POST http://{origin}/ HTTP/1.0\r\nContent-Length : 2\r\n\r\nab", 400, "white space"},
      {"GET: empty lines before the request count toward the head",
       std::string(2000, '\n') + "GET http://{origin}/ HTTP/1.0\r\n\r\n", 431, "64 KiB"},
      // A name whose label is longer than names may have fails inside this machine's resolver,
      // before any question could leave it.
      {"GET: host does not resolve",
       "GET http://" + std::string(64, 'x') + ".invalid/ HTTP/1.0\r\n\r\n", 502,
       "could not connect to xxxx"},
      {"GET: connection refused", "GET http://{refused}/ HTTP/1.0\r\n\r\n", 502,
       "Connection refused"},
      {"POST: negative length", "POST http://{origin}/ HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400,
       "Content-Length"},
      {"POST: length that is no number",
       "POST http://{origin}/ HTTP/1.0\r\nContent-Length: five\r\n\r\n", 400, "Content-Length"},
      {"POST: hexadecimal length", "POST http://{origin}/ HTTP/1.0\r\nContent-Length: 0x5\r\n\r\n",
       400, "Content-Length"},
      {"POST: length beyond 64 bits",
       "POST http://{origin}/ HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", 400,
       "Content-Length"},
      {"POST: two different lengths",
       "POST http://{origin}/ HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "two different"},
      {"POST: both a length and chunks",
       "POST http://{origin}/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "both"},
      {"POST: a body coding that is not chunked last",
       "POST http://{origin}/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400,
       "chunked"},
      {"HEAD: connection refused", "HEAD http://{refused}/ HTTP/1.0\r\n\r\n", 502,
       "Connection refused"},
      // Refused, or unreachable where IPv6 is missing: named as URLs write it either way.
      {"GET: an IPv6 origin is named in brackets", "GET http://[::1]:{refused6}/ HTTP/1.0\r\n\r\n",
       502, "could not connect to [::1]:"},
      {"CONNECT: an IPv6 target is named in brackets", "CONNECT [::1]:{refused6} HTTP/1.1\r\n\r\n",
       502, "could not connect to [::1]:"},
      {"origin closes without a word", "GET http://{origin}/ HTTP/1.0\r\n\r\n", 502,
       "without an answer", silentAfter("")},
      {"origin closes inside its header block", "GET http://{origin}/ HTTP/1.0\r\n\r\n", 502,
       "without an answer", silentAfter("HTTP/1.0 200 OK\r\nServer: x\r\n")},
      {"origin head over 64 KiB", "GET http://{origin}/ HTTP/1.0\r\n\r\n", 502, "64 KiB",
       [&](Peer &p) {
         // The origin answers with a head beyond 64 KiB and then waits. The proxy must answer 502
         // instead of relaying the head.
         p.readUntil("\r\n\r\n");
         p.send("HTTP/1.0 200 OK\r\n" + bigHead + "\r\nbody");
         p.readToClose();
       }},
      {"origin does not speak HTTP", "GET http://{origin}/ HTTP/1.0\r\n\r\n", 502,
       "did not answer in HTTP", silentAfter("SSH-2.0-x\r\n\r\n")},
      {"CONNECT: a head over 64 KiB", "CONNECT {origin} HTTP/1.1\r\n" + bigHead + "\r\n", 431,
       "64 KiB"},
      {"CONNECT: client closes inside its header block", "CONNECT {origin} HTTP/1.1\r\nA: b\r\n", 0,
       "", nullptr, true},
      {"CONNECT: no target", "CONNECT\r\nHost: h\r\n\r\n", 400, "host:port"},
      {"CONNECT: empty host", "CONNECT :{port} HTTP/1.1\r\n\r\n", 400, "host"},
      {"CONNECT: port 0", "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", 400, "port"},
      {"CONNECT: a port with letters", "CONNECT 127.0.0.1:44x HTTP/1.1\r\n\r\n", 400, "port"},
      {"CONNECT: host does not resolve",
       "CONNECT " + std::string(64, 'x') + ".invalid:443 HTTP/1.1\r\n\r\n", 502, ".invalid:443"},
      {"CONNECT: connection refused", "CONNECT {refused} HTTP/1.1\r\n\r\n", 502,
       "Connection refused"},
  };
  // Kept for the whole loop, so no other socket takes that port while cases connect to it.
  auto [refusing, refusedPort] = bindLoopback("127.0.0.1", false); // bound, never listening
  ASSERT_TRUE(refusing.valid());
  // The IPv6 counterpart for the bracketed cases.
  auto [refusing6, refusedPort6] = bindLoopback("::1", false);
  if (!refusing6.valid())
    refusedPort6 = refusedPort; // no IPv6 here: the connect fails at once all the same
  // Placeholders are filled in turn: the origin's host:port, its port alone, the refused
  // host:port, and the refused IPv6 port alone, since those requests already write [::1].
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Even with an empty script the origin has an address, so requests can name it and contacted()
    // can be checked.
    Origin origin(c.origin);
    Proxy proxy;
    std::string request = substitute(c.request, "{origin}", origin.address());
    request = substitute(request, "{port}", std::to_string(origin.port()));
    request = substitute(request, "{refused}", "127.0.0.1:" + std::to_string(refusedPort));
    request = substitute(request, "{refused6}", std::to_string(refusedPort6));
    Peer client = proxy.connect();
    client.send(request);
    // The shut sending side makes the proxy meet the end of input inside an unfinished head.
    if (c.halfClose)
      client.shutdownWrite();
    EXPECT_TRUE(client.readToClose());
    // Status 0: the proxy closes without writing a byte.
    if (c.status == 0) {
      EXPECT_EQ(client.received, "");
    } else {
      // The answer uses the proxy's own HTTP/1.0 status line, whatever version the request gave.
      EXPECT_TRUE(client.received.starts_with("HTTP/1.0 " + std::to_string(c.status) + ' '))
          << client.received.substr(0, 200);
      auto body = client.received.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_NE(client.received.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
      // Content-Length must equal the bytes after the blank line: size - offset - 4. For example,
      // 120 bytes received with the blank line at 80 gives 36.
      EXPECT_NE(client.received.find("\r\nContent-Length: " +
                                     std::to_string(client.received.size() - body - 4) + "\r\n"),
                std::string::npos);
      // The reason is searched for only from the blank line on, in the text body.
      EXPECT_NE(client.received.find(c.reason, body), std::string::npos) << client.received;
    }
    // For a case with no script, every check happens before connecting, so the origin must see no
    // connection at all.
    if (!c.origin) {
      EXPECT_FALSE(origin.contacted());
    }
  }
}

// A client that has gone while its response is relayed ends the request: the outbound
// connection is closed, and the next client is served as usual.
TEST(ProxyFailures, ClientGoneDuringTheResponseClosesTheOrigin) {
  // A 4 MiB body (4u << 20 bytes), so the relay is still under way when the client is gone.
  const std::string body = pattern(4u << 20, 8);
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Two connections: one for the client that leaves and one for the next.
  Origin origin(respond(reply), 2);
  Proxy proxy;
  Peer gone = proxy.connect();
  gone.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
  // Closes right after sending, without reading any of the response.
  gone.close();
  ASSERT_TRUE(origin.waitServed());
  // The proxy ended the outbound connection, not the origin.
  EXPECT_TRUE(origin.closedByProxy());

  // The same proxy then serves a new client in full.
  Peer next = proxy.exchange("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(next.received.size(), closing(reply).size());
  EXPECT_TRUE(next.received == closing(reply));
  EXPECT_TRUE(next.closed);
}

// The document event: what it sees, and what the client gets for what it does.
TEST(ProxyDocumentEvent, InspectsReplacesOrFailsTheBody) {
  // What the event does with the body stream: leaves it, swaps in a new stream, rewrites it in
  // place, or throws.
  enum class Action { Keep, Replace, Rewrite, Raise };
  struct Case {
    const char *name;
    std::string reply;
    Action action;
    std::string expected; // what the client receives
    // fires is false when the origin closes short of the announced length: the event is not
    // called, and the client gets only the head.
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
    // respond gets false, as in the originCloses cases of the response test.
    Origin origin(respond(c.reply, 0, false));
    // The event gets the document, the body stream (which it may replace) and the response's
    // header lines.
    Proxy proxy([&](TIdHTTPProxyServer &, const std::string &ADocument,
                    std::unique_ptr<TStream> &VStream, const TIdHeaderList &AHeaders) {
      std::lock_guard lock(m);
      ++calls;
      document = ADocument;
      headers = AHeaders.Lines();
      // The stream is handed over positioned at its start.
      EXPECT_EQ(VStream->Position(), 0);
      body = VStream->ReadAll();
      if (c.action == Action::Replace) {
        // The new stream ends up positioned at its end, and still the client gets all of it.
        VStream = std::make_unique<TMemoryStream>();
        VStream->Write(std::string_view("another, longer body"));
      } else if (c.action == Action::Rewrite) {
        // The stream is emptied, then the 6 bytes "HELLO!" are written in place.
        VStream->SetSize(0);
        VStream->Write(std::string_view("HELLO!"));
      } else if (c.action == Action::Raise) {
        // After the throw the client gets only the head, and then the close.
        throw EIdException("no");
      }
    });
    // The document the event sees is the path with its query; the fragment is not part of it.
    Peer client = proxy.exchange("GET http://" + origin.address() +
                                 "/dir/page.html?x=1#frag HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.received, closing(c.expected));
    EXPECT_TRUE(client.closed);
    std::lock_guard lock(m);
    // The event runs at most once per response.
    EXPECT_EQ(calls, c.fires ? 1 : 0);
    if (c.fires) {
      EXPECT_EQ(document, "/dir/page.html?x=1");
      EXPECT_EQ(body, c.body);
      ASSERT_FALSE(headers.empty());
      // The first header line is the status line.
      EXPECT_EQ(headers[0], "HTTP/1.0 200 OK");
    }
  }
}

// A request stuck on a silent peer ends within a second of deactivation, and both its
// connections are closed.
TEST(ProxyServer, DeactivationEndsStuckRequestsWithinASecond) {
  // A request left stuck at one point, and what the origin sends before it falls silent.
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
    // For a CONNECT tunnel, nothing is forwarded to the origin, so its script does not wait for a
    // head. Every script signals reached and then waits for the proxy to close.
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
    // With a partial body, the test waits until the client has it, so the proxy is inside the body
    // relay.
    if (!c.partial.empty()) {
      ASSERT_TRUE(client.readUntil("some"));
    }

    auto start = Clock::now();
    // Stopping runs on another thread, so a hang shows as a timeout rather than a test that never
    // ends.
    auto stopped = std::async(std::launch::async, [&] { proxy.server.SetActive(false); });
    ASSERT_EQ(stopped.wait_for(kLimit), std::future_status::ready);
    // Deactivation itself must take less than one second.
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(client.readToClose());
    ASSERT_TRUE(origin.waitServed());
    // The outbound connection was closed by the proxy, and the client's by the preceding
    // readToClose.
    EXPECT_TRUE(origin.closedByProxy());
  }
}

} // namespace
