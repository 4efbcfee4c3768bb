#include "proxy/IdHTTPProxyServer.h"

#include "ProxyFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace proxytest;

TEST(ProxyIdlePeers, SilentRequestsAreClosedAndQuietTunnelsStay) {
  EXPECT_EQ(300000, TIdHTTPProxyServer().LineIdleTimeout); // five minutes by default

  Proxy proxy;
  proxy.server.SetActive(false);
  proxy.server.LineIdleTimeout = 300; // a short limit, for the test
  proxy.server.SetActive(true);

  struct Case {
    const char *name;
    std::string sent; // then nothing more
  } cases[] = {{"inside the request line", "GET http://{origin}/"},
               {"inside the head", "GET http://{origin}/ HTTP/1.1\r\nHost: {origin}\r\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin;
    Peer client = proxy.connect();
    client.send(substitute(c.sent, "{origin}", origin.address()));
    auto start = Clock::now();
    EXPECT_TRUE(client.readToClose());      // within the fixture's limit of 5 s
    EXPECT_GE(Clock::now() - start, 250ms); // closed for its silence, not for what it sent
    EXPECT_EQ("", client.received);
    EXPECT_FALSE(origin.contacted());
  }

  // A tunnel reads no lines: one quiet for many times the limit still carries bytes.
  Origin origin([](Peer &p) {
    if (p.readCount(4))
      p.send("pong");
    p.readToClose();
  });
  Peer client = proxy.connect();
  client.send("CONNECT " + origin.address() + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(client.readUntil("\r\n\r\n"));
  std::this_thread::sleep_for(1200ms);
  client.send("ping");
  EXPECT_TRUE(client.readUntil("pong"));
  EXPECT_FALSE(client.closed);
}

} // namespace
