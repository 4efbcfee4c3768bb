#include "proxy/Route.h"

#include "ProxyFixture.h"
#include "proxy/IdHTTPProxyServer.h"
#include "proxy/Upstream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace proxytest;

const std::string kEstablished =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: Calvoran-Proxy/1.1\r\n\r\n";

// A proxy whose every target goes through `url` ({parent} is the fake parent's host:port).
Proxy::Configure throughParent(const std::string &url, const Origin &parent, int timeoutMs = -1) {
  return [=, &parent](TIdHTTPProxyServer &server) {
    server.Upstream = TUpstream::Parse(substitute(url, "{parent}", parent.address()));
    server.NoUpstream = TNoUpstreamList::Parse("none");
    if (timeoutMs >= 0)
      server.ConnectTimeout = timeoutMs;
  };
}

// A fake parent that expects `exchanges` in turn: waits for each request's exact bytes, then
// sends its reply in two pieces split at `split` (clamped), so every boundary is crossed; after
// the last it plays a tunnel end: "ping" in, "pong" out.
struct Exchange {
  std::string request, reply;
};
Origin::Script scripted(std::vector<Exchange> exchanges, std::size_t split, bool tunnel = true) {
  return [=](Peer &p) {
    std::size_t expected = 0;
    for (const Exchange &e : exchanges) {
      expected += e.request.size();
      if (!p.readCount(expected))
        return;
      const std::size_t at = std::min(split, e.reply.size());
      p.send(e.reply.substr(0, at));
      std::this_thread::sleep_for(1ms);
      p.send(e.reply.substr(at));
    }
    if (tunnel && p.readCount(expected + 4))
      p.send("pong");
    p.readToClose();
  };
}

std::string concatenated(const std::vector<Exchange> &exchanges, bool requests) {
  std::string out;
  for (const Exchange &e : exchanges)
    out += requests ? e.request : e.reply;
  return out;
}

TEST(UpstreamURL, AcceptedAndRefused) {
  struct Case {
    const char *url;
    const char *name;     // "" when refused
    const char *user;     // decoded
    const char *password; // decoded
    const char *error;    // part of the message when refused
  } cases[] = {
      {"http://192.0.2.8:3128", "http://192.0.2.8:3128", "", "", ""},
      {"HTTP://proxy.example:8080/", "http://proxy.example:8080", "", "", ""},
      {"http://u:p@h:1", "http://h:1", "u", "p", ""},
      {"http://a%40b:p%3Aw@d@h:65535", "http://h:65535", "a@b", "p:w@d", ""},
      {"socks5://[::1]:1080", "socks5://[::1]:1080", "", "", ""},
      {"socks5://user:pass@127.0.0.1:1080", "socks5://127.0.0.1:1080", "user", "pass", ""},
      {"", "", "", "", ""},
      {"https://h:443", nullptr, "", "", "the scheme \"https\" is not known"},
      {"socks4://h:1080", nullptr, "", "", "is not known"},
      {"h:3128", nullptr, "", "", "is not a URL"},
      {"http://h", nullptr, "", "", "the port is missing"},
      {"http://h:", nullptr, "", "", "is not a number from 1 to 65535"},
      {"http://h:0", nullptr, "", "", "is not a number from 1 to 65535"},
      {"http://h:65536", nullptr, "", "", "is not a number from 1 to 65535"},
      {"http://h:80x", nullptr, "", "", "is not a number from 1 to 65535"},
      {"http://:80", nullptr, "", "", "the host name is missing"},
      {"http://h_/x:80", nullptr, "", "", "no path"},
      {"http://h:80/p", nullptr, "", "", "no path"},
      {"http://[::1:80", nullptr, "", "", "no closing"},
      {"http://:secret@h:80", nullptr, "", "", "the user name before \"@\" is empty"},
      {"http://u:%g1@h:80", nullptr, "", "", "two hexadecimal digits"},
      {"socks5://u@h:1080", nullptr, "", "", "needs a password"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    if (!c.name) {
      try {
        TUpstream::Parse(c.url);
        ADD_FAILURE() << "accepted";
      } catch (const EIdUpstreamError &e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
      }
      continue;
    }
    const TUpstream parent = TUpstream::Parse(c.url);
    if (!*c.name) {
      EXPECT_EQ(parent.kind(), TUpstream::Kind::None);
      continue;
    }
    EXPECT_EQ(parent.Name(), c.name);
    EXPECT_EQ(parent.user(), c.user);
    EXPECT_EQ(parent.password(), c.password);
    EXPECT_EQ(parent.hasCredentials(), *c.user != '\0');
  }
}

// Whatever is wrong, the message names it without the user name and password: it goes to
// standard error and the log, and is told again at every start while it stays stored.
TEST(UpstreamURL, RefusalsNeverQuoteTheCredentials) {
  struct Case {
    const char *url;
    const char *error; // part of the message
  } cases[] = {
      {"alice:SECRET@host:3128", "\"...@host:3128\" is not a URL"},
      {"http//alice:SECRET@host:3128", "\"...@host:3128\" is not a URL"},
      {"alice@SECRET@host:3128", "\"...@host:3128\" is not a URL"},
      {"ftp://alice:SECRET@host:3128", "the scheme \"ftp\" is not known"},
      {"alice:SECRET://x@host:3128", "is not a scheme"},
      {"alice:SE://CRET@host:3128", "is not a scheme"},
      {"alice:SECRET@http://host:3128", "is not a scheme"},
      {"http://alice:SECRET@host", "the port is missing"},
      {"http://alice:SECRET@host:0", "the port \"0\""},
      {"http://alice:SECRET@:3128", "the host name is missing"},
      {"http://alice:SECRET@ho$t:3128", "\"ho$t\" is not a host name"},
      {"http://alice:SECRET@[::1:3128", "no closing"},
      {"http://alice:SECRET@[x]:3128", "\"[x]\" is not an IPv6 address"},
      {"http://alice:SECRET@host:3128/path", "no path"},
      {"http://alice:SECRET%zz@host:3128", "two hexadecimal digits"},
      {"socks5://alice:@host:1080", "needs a password"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    try {
      TUpstream::Parse(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const EIdUpstreamError &e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      for (const char *secret : {"alice", "SECRET", "CRET"})
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

TEST(NoUpstreamList, MatchesTargetsAsNamed) {
  struct Case {
    const char *list;
    const char *host;
    bool direct;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "www.EXAMPLE.com", true},
      {"example.com", "example.com.", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", false},
      {".example.com", "a.b.example.com", true},
      {"*.example.com", "a.example.com", true},
      {"192.0.2.0/24", "192.0.2.77", true},
      {"192.0.2.0/24", "192.0.3.1", false},
      {"192.0.2.0/24", "host.in.192.0.2.0", false},
      {"2001:db8::/32", "2001:db8::5", true},
      {"2001:db8::/32", "::ffff:192.0.2.1", false},
      {"*", "anything.example", true},
      {"none", "localhost", false},
      {"", "localhost", true},
      {"", "LOCALHOST", true},
      {"", "127.0.0.1", true},
      {"", "192.168.1.1", true},
      {"", "fe80::1", true},
      {"", "198.51.100.1", false},
      {"", "example.com", false},
      {" a.example , b.example ", "b.example", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(TNoUpstreamList::Parse(c.list).Matches(c.host), c.direct);
  }
  for (const char *refused : {"a,,b", "a,", "10.0.0.0/33", "exa mple.com", "a..b", "x:y:z",
                              "example.com:80", "300.1.1.1"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(TNoUpstreamList::Parse(refused), EIdUpstreamError);
  }
}

TEST(RouteSocks5, HandshakeBytesExactWhereverTheRepliesSplit) {
  struct Case {
    const char *name;
    std::string url;
    std::string target; // as the client names it in CONNECT
    std::vector<Exchange> exchanges;
  } cases[] = {
      {"no login, a host name passed unresolved",
       "socks5://{parent}",
       "host.example:443",
       {{std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)},
        {std::string("\x05\x01\x00\x03\x0chost.example\x01\xbb", 19),
         std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39", 10)}}},
      {"user name and password",
       "socks5://us%40r:pw@{parent}",
       "192.0.2.8:80",
       {{std::string("\x05\x02\x00\x02", 4), std::string("\x05\x02", 2)},
        {std::string("\x01\x04us@r\x02pw", 9), std::string("\x01\x00", 2)},
        {std::string("\x05\x01\x00\x01\xc0\x00\x02\x08\x00\x50", 10),
         std::string("\x05\x00\x00\x03\x04name\x00\x50", 11)}}},
      {"an IPv6 target, the parent answering with an IPv6 address",
       "socks5://{parent}",
       "[2001:db8::1]:8080",
       {{std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)},
        {std::string("\x05\x01\x00\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') +
             std::string("\x01\x1f\x90", 3),
         std::string("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + "\x1f\x90"}}},
      {"a login offered and declined for none",
       "socks5://u:p@{parent}",
       "h:1",
       {{std::string("\x05\x02\x00\x02", 4), std::string("\x05\x00", 2)},
        {std::string("\x05\x01\x00\x03\x01h\x00\x01", 8),
         std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)}}},
  };
  for (const auto &c : cases) {
    std::size_t longest = 0;
    for (const Exchange &e : c.exchanges)
      longest = std::max(longest, e.reply.size());
    for (std::size_t split = 0; split <= longest; ++split) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
      Origin parent(scripted(c.exchanges, split));
      Proxy proxy({}, throughParent(c.url, parent));
      Peer client = proxy.connect();
      client.send("CONNECT " + c.target + " HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(client.readCount(kEstablished.size()));
      EXPECT_EQ(client.received, kEstablished);
      client.send("ping");
      EXPECT_TRUE(client.readUntil("pong"));
      client.close();
      ASSERT_TRUE(parent.waitServed());
      EXPECT_EQ(parent.received(), concatenated(c.exchanges, true) + "ping");
    }
  }
}

TEST(RouteHttpParent, ConnectBytesExactWhereverTheAnswerSplits) {
  // The parent's head ends as any head does: its lines end in LF, with or without a CR.
  for (const std::string reply : {"HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n",
                                  "HTTP/1.1 200 Connection established\nX: y\n\r\n",
                                  "HTTP/1.1 200 Connection established\nX: y\n\n"})
    for (std::size_t split = 0; split <= reply.size(); ++split) {
      SCOPED_TRACE(reply + " split at " + std::to_string(split));
      Origin parent([&](Peer &p) {
        if (!p.readUntil("\r\n\r\n"))
          return;
        p.send(reply.substr(0, split));
        std::this_thread::sleep_for(1ms);
        p.send(reply.substr(split) + "EARLY"); // tunnel bytes right behind the answer
        if (p.readUntil("ping"))
          p.send("pong");
        p.readToClose();
      });
      Proxy proxy({}, throughParent("http://u:p@{parent}", parent));
      Peer client = proxy.connect();
      client.send("CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\nVia: 1.1 other\r\n"
                  "Proxy-Authorization: Basic Y2xpZW50\r\n\r\n");
      ASSERT_TRUE(client.readCount(kEstablished.size() + 5));
      EXPECT_EQ(client.received, kEstablished + "EARLY");
      client.send("ping");
      EXPECT_TRUE(client.readUntil("pong"));
      client.close();
      ASSERT_TRUE(parent.waitServed());
      // The parent gets the proxy's credentials, never the client's; the Via lines go on.
      EXPECT_EQ(parent.received(), "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n"
                                   "Via: 1.1 other\r\nProxy-Authorization: Basic dTpw\r\n"
                                   "Via: 1.0 calvoran-" +
                                       proxy.server.ViaToken + "\r\n\r\nping");
    }
}

TEST(RouteHttpParent, RelayedRequestsGoInAbsoluteForm) {
  Origin parent(respond("HTTP/1.0 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad"));
  Proxy proxy({}, throughParent("http://a%20b:c@{parent}", parent));
  Peer client = proxy.exchange("GET http://h.example:8080/p?q HTTP/1.1\r\nHost: h.example:8080\r\n"
                               "Proxy-Authorization: Basic Y2xpZW50\r\n\r\n");
  // The parent's own answer passes on, as an origin's would.
  EXPECT_EQ(client.received, closing("HTTP/1.0 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad"));
  ASSERT_TRUE(parent.waitServed());
  EXPECT_EQ(parent.received(), "GET http://h.example:8080/p?q HTTP/1.1\r\nHost: h.example:8080\r\n"
                               "Proxy-Authorization: Basic YSBiOmM=\r\nVia: 1.0 calvoran-" +
                                   proxy.server.ViaToken + "\r\nConnection: close\r\n\r\n");
}

TEST(RouteFailures, TheClientIsToldWhatTheParentSaid) {
  struct Case {
    const char *name;
    std::string url;
    std::string request;
    std::string parentSays; // after the first bytes arrive; then it closes
    std::string answer;     // status line and body of what the client gets
  } cases[] = {
      {"HTTP parent refuses the CONNECT", "http://{parent}", "CONNECT h:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "502 Bad Gateway|Calvoran's parent proxy {parent} answered 407 Proxy Authentication "
       "Required."},
      {"HTTP parent's 407 to a relayed request", "http://{parent}",
       "GET http://h/ HTTP/1.0\r\n\r\n", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       "502 Bad Gateway|Calvoran's parent proxy {parent} answered 407 Proxy Authentication "
       "Required."},
      {"HTTP parent found a loop", "http://{parent}", "CONNECT h:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.0 508 Loop Detected\r\n\r\n",
       "508 Loop Detected|Calvoran's parent proxy {parent} answered 508 Loop Detected."},
      {"HTTP parent closes", "http://{parent}", "CONNECT h:443 HTTP/1.1\r\n\r\n", "",
       "502 Bad Gateway|Calvoran's parent proxy {parent} closed the connection during the "
       "CONNECT."},
      {"HTTP parent speaks no HTTP", "http://{parent}", "CONNECT h:443 HTTP/1.1\r\n\r\n",
       "SSH-2.0-x\r\n\r\n",
       "502 Bad Gateway|Calvoran's parent proxy {parent} did not answer the CONNECT in HTTP."},
      {"SOCKS5 parent wants a login", "socks5://{parent}", "GET http://h/ HTTP/1.0\r\n\r\n",
       std::string("\x05\xff", 2),
       "502 Bad Gateway|Calvoran's parent proxy {parent} asks for a SOCKS5 login (give "
       "user:password@ in --upstream)."},
      {"SOCKS5 parent refuses the login", "socks5://u:p@{parent}", "CONNECT h:443 HTTP/1.1\r\n\r\n",
       std::string("\x05\x02\x01\x01", 4),
       "502 Bad Gateway|Calvoran's parent proxy {parent} refused the SOCKS5 user name and "
       "password."},
      {"SOCKS5 parent cannot connect", "socks5://{parent}", "CONNECT h:443 HTTP/1.1\r\n\r\n",
       std::string("\x05\x00\x05\x05\x00\x01", 6),
       "502 Bad Gateway|Calvoran's parent proxy {parent} answered the SOCKS5 connect to h:443: "
       "connection refused."},
      {"no SOCKS5 at all", "socks5://{parent}", "CONNECT h:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n",
       "502 Bad Gateway|Calvoran's parent proxy {parent} does not speak SOCKS5 (its greeting "
       "began with byte 72)."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin parent([&](Peer &p) {
      p.readCount(1);
      std::this_thread::sleep_for(20ms); // the whole request, for the SOCKS5 cases' two replies
      if (c.parentSays.empty())
        return; // closes
      p.send(c.parentSays);
      p.readToClose();
    });
    Proxy proxy({}, throughParent(c.url, parent));
    Peer client = proxy.exchange(c.request);
    const std::string expected = substitute(c.answer, "{parent}", parent.address());
    const std::string status = expected.substr(0, expected.find('|'));
    const std::string body = expected.substr(expected.find('|') + 1) + "\n";
    EXPECT_TRUE(client.received.starts_with("HTTP/1.0 " + status + "\r\n")) << client.received;
    EXPECT_TRUE(client.received.ends_with("\r\n\r\n" + body)) << client.received;
  }
}

TEST(RouteFailures, AParentSilentPastTheLimitIs504AndOneNotThereIs502) {
  Origin silent([](Peer &p) { p.readToClose(); });
  {
    Proxy proxy({}, throughParent("socks5://{parent}", silent, 300));
    Peer client = proxy.exchange("CONNECT h:443 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.received.starts_with("HTTP/1.0 504 Gateway Timeout\r\n")) << client.received;
    EXPECT_TRUE(client.received.ends_with("Calvoran's parent proxy " + silent.address() +
                                          " did not answer the SOCKS5 greeting within 300 ms.\n"))
        << client.received;
  }
  auto [closed, port] = bindLoopback("127.0.0.1", false); // bound, never listening: refused
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Proxy proxy({}, [&](TIdHTTPProxyServer &server) {
    server.Upstream = TUpstream::Parse("http://" + address);
    server.NoUpstream = TNoUpstreamList::Parse("none");
  });
  Peer client = proxy.exchange("GET http://h/ HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(client.received.starts_with("HTTP/1.0 502 Bad Gateway\r\n")) << client.received;
  EXPECT_NE(
      client.received.find("Calvoran could not connect to its parent proxy " + address + ": "),
      std::string::npos)
      << client.received;
}

TEST(RouteLoops, ARequestBearingTheProxysOwnViaIsRefused) {
  Origin origin;
  for (const char *method : {"GET http://{origin}/ HTTP/1.1", "CONNECT {origin} HTTP/1.1"}) {
    SCOPED_TRACE(method);
    Proxy proxy;
    const std::string request = substitute(method, "{origin}", origin.address()) +
                                "\r\nVia: 1.1 a, 1.0 CALVORAN-" + proxy.server.ViaToken +
                                "\r\n\r\n";
    Peer client = proxy.exchange(request);
    EXPECT_TRUE(client.received.starts_with("HTTP/1.0 508 Loop Detected\r\n")) << client.received;
  }
  EXPECT_FALSE(origin.contacted());
  // Each proxy has a token of its own.
  TIdHTTPProxyServer a, b;
  EXPECT_NE(a.ViaToken, b.ViaToken);
}

// This machine, as the table below has it: the loopback addresses and one address of each
// family on an interface.
bool testMachineHas(const sockaddr_storage &address) {
  std::string ip;
  int port = 0;
  net::addressText(address, ip, port);
  return ip.starts_with("127.") || ip == "::1" || ip == "192.0.2.5" || ip == "2001:db8::5";
}

// Which targets are the proxy itself, by the addresses it listens on, without a socket.
TEST(RouteLoops, OnlyTheAddressesItListensOnAreItself) {
  const std::vector<TOwnEndpoint> loopback{{"127.0.0.1", 8080}};
  const std::vector<TOwnEndpoint> anyIPv4{{"0.0.0.0", 8080}};
  const std::vector<TOwnEndpoint> anyIPv6{{"::", 8080}};
  const std::vector<TOwnEndpoint> bothLoopbacks{{"127.0.0.1", 8080}, {"::1", 8080}};
  const std::vector<TOwnEndpoint> interfaceOnly{{"192.0.2.5", 8080}};
  const std::vector<TOwnEndpoint> byName{{"localhost", 8080}};
  const struct {
    const char *name;
    const std::vector<TOwnEndpoint> &own;
    const char *ip;
    int port;
    bool itself;
  } cases[] = {
      {"127.0.0.1: its address", loopback, "127.0.0.1", 8080, true},
      {"127.0.0.1: its address, another port", loopback, "127.0.0.1", 8081, false},
      {"127.0.0.1: another loopback address", loopback, "127.0.0.2", 8080, false},
      {"127.0.0.1: the IPv6 loopback address", loopback, "::1", 8080, false},
      {"127.0.0.1: an interface's address", loopback, "192.0.2.5", 8080, false},
      {"127.0.0.1: the IPv4-mapped address", loopback, "::ffff:127.0.0.1", 8080, true},
      {"127.0.0.1: another IPv4-mapped address", loopback, "::ffff:127.0.0.2", 8080, false},
      {"127.0.0.1: 0.0.0.0, which reaches it", loopback, "0.0.0.0", 8080, true},
      {"127.0.0.1: ::, which reaches ::1", loopback, "::", 8080, false},
      {"0.0.0.0: 127.0.0.1", anyIPv4, "127.0.0.1", 8080, true},
      {"0.0.0.0: another loopback address", anyIPv4, "127.0.0.2", 8080, true},
      {"0.0.0.0: an interface's address", anyIPv4, "192.0.2.5", 8080, true},
      {"0.0.0.0: an IPv4-mapped loopback address", anyIPv4, "::ffff:127.0.0.2", 8080, true},
      {"0.0.0.0: 0.0.0.0", anyIPv4, "0.0.0.0", 8080, true},
      {"0.0.0.0: another port", anyIPv4, "127.0.0.1", 8081, false},
      {"0.0.0.0: another machine", anyIPv4, "192.0.2.6", 8080, false},
      {"0.0.0.0: the IPv6 loopback address", anyIPv4, "::1", 8080, false},
      {"::: the IPv6 loopback address", anyIPv6, "::1", 8080, true},
      {"::: an interface's IPv6 address", anyIPv6, "2001:db8::5", 8080, true},
      {"::: ::", anyIPv6, "::", 8080, true},
      {"::: another IPv6 machine", anyIPv6, "2001:db8::6", 8080, false},
      {"::: 127.0.0.1", anyIPv6, "127.0.0.1", 8080, false},
      {"::: an IPv4-mapped address", anyIPv6, "::ffff:127.0.0.1", 8080, false},
      {"both loopbacks: ::1", bothLoopbacks, "::1", 8080, true},
      {"both loopbacks: ::", bothLoopbacks, "::", 8080, true},
      {"both loopbacks: 127.0.0.2", bothLoopbacks, "127.0.0.2", 8080, false},
      {"an interface: its address", interfaceOnly, "192.0.2.5", 8080, true},
      {"an interface: 127.0.0.1", interfaceOnly, "127.0.0.1", 8080, false},
      {"a name, taken for every address: 127.0.0.2", byName, "127.0.0.2", 8080, true},
      {"a name, taken for every address: ::1", byName, "::1", 8080, true},
      {"a name, taken for every address: another machine", byName, "192.0.2.6", 8080, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_storage target{};
    socklen_t length = 0;
    ASSERT_TRUE(net::addressFromText(c.ip, c.port, target, length));
    EXPECT_EQ(ReachesOwnEndpoint(target, c.own, testMachineHas), c.itself);
  }
}

TEST(RouteDirect, TargetsOnTheListNeverReachTheParent) {
  Origin parent;
  Origin origin(respond("HTTP/1.0 204 No Content\r\n\r\n"));
  Proxy proxy({}, [&](TIdHTTPProxyServer &server) {
    server.Upstream = TUpstream::Parse("http://" + parent.address());
  }); // the default list: localhost and the local networks
  Peer client = proxy.exchange("GET http://localhost:" + std::to_string(origin.port()) +
                               "/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client.received, closing("HTTP/1.0 204 No Content\r\n\r\n"));
  EXPECT_FALSE(parent.contacted());
}

} // namespace
