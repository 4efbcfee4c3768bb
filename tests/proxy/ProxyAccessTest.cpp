// Clients outside the allowed list, on loopback: a list that leaves loopback out makes the test
// client an outsider. The answer it gets, the events, and that its request goes nowhere.
#include "ProxyFixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace proxytest {
namespace {

// The proxy as the application sets it up, serving only `allowed`, with its events counted.
struct GuardedProxy {
  GuardedProxy(const char *allowed, const char *ip = "127.0.0.1") {
    server.SetAllowedClients(TAccessList::Parse(allowed));
    server.Bindings().push_back({ip, 0});
    auto count = [this](std::vector<std::string> &events) {
      return [this, &events](TIdContext &context) {
        std::lock_guard lock(mutex);
        events.push_back(context.Binding().PeerIP + ":" +
                         std::to_string(context.Binding().PeerPort));
      };
    };
    server.OnConnect = count(connected);
    server.OnDisconnect = count(disconnected);
    server.OnRefused = count(refused);
    server.SetActive(true);
  }
  int port() { return server.Bindings()[0].Port; }
  // The events seen so far, once the server has ended every connection.
  void settle() {
    const auto deadline = Clock::now() + kLimit;
    while (server.ContextCount() > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  }

  std::mutex mutex;
  std::vector<std::string> connected, disconnected, refused;
  TIdHTTPProxyServer server;
};

std::string refusalAnswer() {
  const std::string body = std::string(TIdHTTPProxyServer::kRefusedBody) + "\n";
  return "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

int localPort(const Peer &peer) { return testsock::localPort(peer.fd()); }

TEST(ProxyAccess, AnOutsiderGetsTheRefusalAndItsRequestGoesNowhere) {
  Origin origin;
  GuardedProxy proxy("198.51.100.0/24, ::1");
  for (const char *request : {"GET http://{origin}/ HTTP/1.1\r\nHost: o\r\n\r\n",
                              "CONNECT {origin} HTTP/1.1\r\nHost: o\r\n\r\n", ""}) {
    SCOPED_TRACE(request);
    Peer client = Peer::connectTo(proxy.port());
    client.send(substitute(request, "{origin}", origin.address()));
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received, refusalAnswer());
    proxy.settle();
    std::lock_guard lock(proxy.mutex);
    EXPECT_EQ(proxy.refused.back(), "127.0.0.1:" + std::to_string(localPort(client)));
  }
  EXPECT_FALSE(origin.contacted());
  EXPECT_EQ(proxy.refused.size(), 3u);
  EXPECT_TRUE(proxy.connected.empty());
  EXPECT_TRUE(proxy.disconnected.empty());
}

// The request still arriving when the proxy closes must not turn into a reset that destroys
// the answer on its way.
TEST(ProxyAccess, AnOutsiderThatKeepsUploadingStillGetsTheWholeAnswer) {
  Origin origin;
  GuardedProxy proxy("198.51.100.7");
  Peer client = Peer::connectTo(proxy.port());
  client.send("POST http://" + origin.address() +
              "/ HTTP/1.1\r\nHost: o\r\nContent-Length: 67108864\r\n\r\n");
  KeepSending upload(client, 7);
  client.readToClose();
  upload.Stop();
  EXPECT_EQ(client.received, refusalAnswer());
  EXPECT_FALSE(origin.contacted());
}

// IPv4 clients of an IPv4 listener, IPv6 clients (::1) of an IPv6 one, the wildcard "::"
// included: each judged by its own address, and named by it in the events.
TEST(ProxyAccess, ListedClientsAreServedWhateverTheirFamily) {
  struct Case {
    const char *listener;
    const char *client;
    const char *allowed;
    bool served;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "", true},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", "all", true},
      {"127.0.0.1", "127.0.0.1", "127.0.0.2, ::1", false},
      {"127.0.0.1", "127.0.0.1", "::ffff:127.0.0.0/104", true},
      {"::1", "::1", "", true},
      {"::1", "::1", "::1", true},
      {"::1", "::1", "::/0", true},
      {"::1", "::1", "127.0.0.0/8", false},
      {"::1", "::1", "fc00::/7, fe80::/10", false},
      {"::", "::1", "", true},
      {"::", "::1", "127.0.0.0/8, ::2", false},
  };
  if (!bindLoopback("::1").first.valid())
    GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  Origin origin(respond("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, false), 8);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.listener) + " allowing \"" + c.allowed + "\"");
    GuardedProxy proxy(c.allowed, c.listener);
    Peer client(connectTo(c.client, proxy.port(), nullptr));
    client.send("GET http://" + origin.address() + "/ HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received.starts_with("HTTP/1.0 200 OK"), c.served) << client.received;
    proxy.settle();
    std::lock_guard lock(proxy.mutex);
    const std::string peer = std::string(c.client) + ":" + std::to_string(localPort(client));
    EXPECT_EQ(proxy.connected, c.served ? std::vector{peer} : std::vector<std::string>{});
    EXPECT_EQ(proxy.disconnected, c.served ? std::vector{peer} : std::vector<std::string>{});
    EXPECT_EQ(proxy.refused, c.served ? std::vector<std::string>{} : std::vector{peer});
  }
  EXPECT_TRUE(origin.waitServed(8));
}

} // namespace
} // namespace proxytest
