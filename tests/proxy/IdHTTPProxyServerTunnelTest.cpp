#include "proxy/IdHTTPProxyServer.h"

#include "ProxyFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace proxytest;

const std::string kAnswer =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: Calvoran-Proxy/1.1\r\n\r\n";

std::string connectRequest(const Origin &origin) {
  return "CONNECT " + origin.address() + " HTTP/1.1\r\nHost: " + origin.address() + "\r\n\r\n";
}

TEST(ProxyTunnel, AnswersThenRelaysBothWays) {
  struct Case {
    const char *name;
    std::string request; // ends with the client's first tunnel bytes, "EARLY"
    const char *ip;      // where the origin listens
  } cases[] = {
      {"host:port, headers and early bytes in one send",
       "CONNECT {origin} HTTP/1.1\r\nHost: {origin}\r\nProxy-Connection: keep-alive\r\n\r\nEARLY",
       "127.0.0.1"},
      {"method in lower case, no header lines", "connect {origin} HTTP/1.0\r\n\r\nEARLY",
       "127.0.0.1"},
      {"bare LF lines", "CONNECT {origin} HTTP/1.1\nHost: x\n\nEARLY", "127.0.0.1"},
      {"host name", "CONNECT localhost:{port} HTTP/1.1\r\n\r\nEARLY", "127.0.0.1"},
      {"bracketed IPv6 address", "CONNECT {origin} HTTP/1.1\r\n\r\nEARLY", "::1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(
        [](Peer &p) {
          p.readCount(5);
          p.send("from origin");
          p.readCount(5 + 11);
          p.send("bye");
        },
        1, c.ip);
    Proxy proxy;
    Peer client = proxy.connect();
    client.send(substitute(substitute(c.request, "{origin}", origin.address()), "{port}",
                           std::to_string(origin.port())));
    ASSERT_TRUE(client.readCount(kAnswer.size() + 11));
    EXPECT_EQ(client.received, kAnswer + "from origin");
    client.send("from client");
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, kAnswer + "from originbye");
    ASSERT_TRUE(origin.waitServed());
    EXPECT_EQ(origin.received(), "EARLYfrom client");
  }
}

// Both directions at full speed at once; with an echoing origin, each side's writes wait on
// the other side's reads.
TEST(ProxyTunnel, CarriesMegabytesBothWaysIntact) {
  const std::size_t n = 3u << 20;
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echoing origin" : "independent streams");
    const std::string up = pattern(n, 11);
    const std::string down = echo ? up : pattern(n, 12);
    Origin origin([&](Peer &p) {
      if (echo) {
        while (p.received.size() < n) {
          std::size_t before = p.received.size();
          if (!p.readCount(before + 1) || !p.send(std::string_view(p.received).substr(before)))
            return;
        }
      } else {
        std::thread sender([&] { p.send(down); });
        p.readCount(n);
        sender.join();
      }
      p.readToClose();
    });
    Proxy proxy;
    Peer client = proxy.connect();
    client.send(connectRequest(origin));
    std::thread sender([&] { client.send(up); });
    client.readCount(kAnswer.size() + n);
    sender.join();
    EXPECT_EQ(client.received.size(), kAnswer.size() + n);
    EXPECT_TRUE(client.received == kAnswer + down);
    client.close();
    ASSERT_TRUE(origin.waitServed());
    EXPECT_EQ(origin.received().size(), n);
    EXPECT_TRUE(origin.received() == up);
    EXPECT_TRUE(origin.closedByProxy());
  }
}

TEST(ProxyTunnel, EitherSideClosingLosesNoByte) {
  struct Case {
    const char *name;
    bool originCloses; // else the client closes
    bool halfClose;    // the client only shuts its sending side
    std::size_t size;  // bytes sent just before the close
  } cases[] = {
      {"origin sends a byte and closes", true, false, 1},
      {"origin sends a megabyte and closes", true, false, 1u << 20},
      {"client sends a byte and closes", false, false, 1},
      {"client sends a megabyte and closes", false, false, 1u << 20},
      {"client sends a megabyte and shuts its sending side", false, true, 1u << 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pattern(c.size, 5);
    Origin origin([&](Peer &p) {
      if (c.originCloses)
        p.send(bytes);
      else
        p.readToClose();
    });
    Proxy proxy;
    Peer client = proxy.connect();
    client.send(connectRequest(origin));
    if (c.originCloses) {
      EXPECT_TRUE(client.readToClose());
      EXPECT_EQ(client.received.size(), kAnswer.size() + bytes.size());
      EXPECT_TRUE(client.received == kAnswer + bytes);
      continue;
    }
    ASSERT_TRUE(client.readCount(kAnswer.size()));
    client.send(bytes);
    if (c.halfClose) {
      client.shutdownWrite();
      EXPECT_TRUE(client.readToClose());
      EXPECT_EQ(client.received, kAnswer);
    } else {
      client.close();
    }
    ASSERT_TRUE(origin.waitServed());
    EXPECT_EQ(origin.received().size(), bytes.size());
    EXPECT_TRUE(origin.received() == bytes);
    EXPECT_TRUE(origin.closedByProxy());
  }
}

// The origin ends while the client is still uploading and not yet reading: the client must
// still get every byte the origin sent before it closed.
TEST(ProxyTunnel, OriginClosingWhileTheClientStillSendsLosesNoByte) {
  const std::string bytes = pattern(1u << 20, 6);
  Origin origin([&](Peer &p) {
    p.readCount(256u << 10);
    p.send(bytes);
    p.shutdownWrite();
    p.readToClose();
  });
  Proxy proxy;
  Peer client = proxy.connect();
  client.send(connectRequest(origin));
  KeepSending upload(client, 7);
  EXPECT_TRUE(origin.waitServed()); // the tunnel has ended: the proxy closed the outbound side
  client.readToClose();
  upload.Stop();
  EXPECT_EQ(client.received.size(), kAnswer.size() + bytes.size())
      << "bytes the proxy had already written to the client were lost when it closed the "
         "client's connection with unread input (net: TIdIOHandlerStack::Close resets it)";
  EXPECT_TRUE(client.received == kAnswer + bytes);
}

TEST(ProxyTunnel, PingPongWithoutAddedDelayAndOpenWhileIdle) {
  constexpr std::size_t kRounds = 20;
  Origin origin([](Peer &p) {
    for (std::size_t i = 1; i <= kRounds + 1; ++i)
      if (!p.readCount(4 * i) || !p.send("pong"))
        return;
    p.readToClose();
  });
  Proxy proxy;
  Peer client = proxy.connect();
  client.send(connectRequest(origin));
  ASSERT_TRUE(client.readCount(kAnswer.size()));
  auto start = Clock::now();
  for (std::size_t i = 1; i <= kRounds; ++i) {
    client.send("ping");
    ASSERT_TRUE(client.readCount(kAnswer.size() + 4 * i));
  }
  // A proxy that polls each side in turn adds tens of milliseconds to every round trip.
  EXPECT_LT(Clock::now() - start, 1s);

  std::this_thread::sleep_for(300ms); // the idle time is what is tested here
  client.send("ping");
  EXPECT_TRUE(client.readCount(kAnswer.size() + 4 * (kRounds + 1)));
  client.close();
  ASSERT_TRUE(origin.waitServed());
  EXPECT_TRUE(origin.closedByProxy());
}

} // namespace
