// The auto-config script the proxy serves to other devices at /proxy.pac and /wpad.dat: what an
// allowed client gets on each family of listener, that the address in it is the one the client
// came in on, that other origin-form targets are still refused, and that clients outside the
// allowed list get the refusal like any other request.
#include "proxy/ProxyAutoConfig.h"
#include "ProxyFixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace proxytest {
namespace {

// The proxy listening on `ip`, serving `allowed` (the local networks when empty), with the
// status and body size of each request as it was told.
struct ToldProxy {
  ToldProxy(const char *ip, const char *allowed = "") {
    if (*allowed)
      server.SetAllowedClients(TAccessList::Parse(allowed));
    server.Bindings().push_back({ip, 0});
    server.OnRequestDone = [this](TIdContext &, const TIdRequestDone &r) {
      std::lock_guard lock(mutex);
      told.push_back(std::to_string(r.Status) + " " + std::to_string(r.BodyBytes));
    };
    server.SetActive(true);
  }
  int port() { return server.Bindings()[0].Port; }
  std::vector<std::string> toldOnceIdle() {
    const auto deadline = Clock::now() + kLimit;
    while (server.ContextCount() > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mutex);
    return told;
  }

  std::mutex mutex;
  std::vector<std::string> told;
  TIdHTTPProxyServer server;
};

TEST(ProxyAutoConfig, AnAllowedClientGetsTheScriptForTheAddressItCameInOn) {
  struct Case {
    const char *listener, *client, *request;
    const char *proxyIn; // the address in the script, port aside; none: not served
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "GET /proxy.pac HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "GET /wpad.dat HTTP/1.0\r\n\r\n", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "GET /proxy.pac?v=2 HTTP/1.1\r\n\r\n", "127.0.0.1"},
      {"0.0.0.0", "127.0.0.1", "GET /proxy.pac HTTP/1.1\r\n\r\n", "127.0.0.1"},
      {"::1", "::1", "GET /proxy.pac HTTP/1.1\r\n\r\n", "[::1]"},
      {"::", "::1", "GET /wpad.dat HTTP/1.1\r\n\r\n", "[::1]"},
      // Any other target in origin form is no URL to relay to.
      {"127.0.0.1", "127.0.0.1", "GET /proxy.pac/x HTTP/1.1\r\n\r\n", nullptr},
      {"127.0.0.1", "127.0.0.1", "POST /proxy.pac HTTP/1.1\r\nContent-Length: 0\r\n\r\n", nullptr},
  };
  const bool ipv6 = bindLoopback("::1").first.valid();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.listener) + ": " + c.request);
    if (!ipv6 && std::string_view(c.listener).find(':') != std::string_view::npos)
      continue; // no IPv6 loopback on this machine
    ToldProxy proxy(c.listener);
    Peer client(connectTo(c.client, proxy.port(), nullptr));
    client.send(c.request);
    EXPECT_TRUE(client.readToClose());
    if (!c.proxyIn) {
      EXPECT_TRUE(client.received.starts_with("HTTP/1.0 400 ")) << client.received;
      continue;
    }
    const std::string proxyAt = std::string(c.proxyIn) + ":" + std::to_string(proxy.port());
    const std::string script = ProxyAutoConfig(c.client, proxy.port());
    EXPECT_NE(script.find("return \"PROXY " + proxyAt + "\";"), std::string::npos) << script;
    EXPECT_EQ(client.received, "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig"
                               "\r\nContent-Length: " +
                                   std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" +
                                   script);
    EXPECT_EQ(proxy.toldOnceIdle(),
              std::vector<std::string>{"200 " + std::to_string(script.size())});
  }
}

TEST(ProxyAutoConfig, HeadGetsTheHeadAlone) {
  ToldProxy proxy("127.0.0.1");
  Peer client = Peer::connectTo(proxy.port());
  client.send("HEAD /proxy.pac HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(client.readToClose());
  EXPECT_EQ(client.received, AutoConfigHead(ProxyAutoConfig("127.0.0.1", proxy.port()).size()));
  EXPECT_EQ(proxy.toldOnceIdle(), std::vector<std::string>{"200 0"});
}

TEST(ProxyAutoConfig, AClientOutsideTheAllowedListIsRefused) {
  ToldProxy proxy("127.0.0.1", "198.51.100.0/24");
  Peer client = Peer::connectTo(proxy.port());
  client.send("GET /proxy.pac HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(client.readToClose());
  EXPECT_TRUE(client.received.starts_with("HTTP/1.0 403 Forbidden\r\n")) << client.received;
  EXPECT_EQ(client.received.find("PROXY"), std::string::npos);
  EXPECT_TRUE(proxy.toldOnceIdle().empty());
}

} // namespace
} // namespace proxytest
