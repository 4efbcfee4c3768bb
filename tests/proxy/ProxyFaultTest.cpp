// Faults from many clients at once: a client that dribbles its request while others are served,
// and stopping and restarting the proxy with hundreds of connections in every state.
#include "ProxyFixture.h"

#include "net/IdTCPServer.h"
#include "tests/common/Descriptors.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace proxytest {
namespace {

// An origin that serves many connections at once: `execute` runs on each.
struct ConcurrentOrigin {
  explicit ConcurrentOrigin(TIdTCPServer::TIdServerThreadEvent execute) {
    server.OnExecute = std::move(execute);
    server.Bindings().push_back({"127.0.0.1", 0});
    server.ListenQueue = 512;
    server.SetActive(true);
  }
  std::string address() { return "127.0.0.1:" + std::to_string(server.Bindings()[0].Port); }
  TIdTCPServer server;
};

void answerEveryRequest(TIdContext &c) {
  auto &io = c.Connection().IOHandler();
  std::vector<std::string> head;
  io.CaptureLines(head);
  io.Write("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  c.Connection().CloseConnection();
}

TEST(ProxyFaults, ASlowClientDoesNotHoldUpTheOthers) {
  ConcurrentOrigin origin(answerEveryRequest);
  Proxy proxy;
  const std::string request = "GET http://" + origin.address() + "/ HTTP/1.1\r\nHost: o\r\n\r\n";
  std::atomic<bool> othersDone{false};
  auto slow = std::async(std::launch::async, [&] {
    Peer client = proxy.connect();
    bool sentAfterOthers = false;
    for (char byte : request) {
      client.send(std::string_view(&byte, 1));
      std::this_thread::sleep_for(20ms);
      sentAfterOthers = othersDone; // still dribbling when the others had their answers
    }
    client.readToClose();
    return std::make_pair(sentAfterOthers, client.received);
  });
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Peer other = proxy.exchange(request);
    EXPECT_TRUE(other.closed);
    EXPECT_TRUE(other.received.ends_with("\r\n\r\nok"));
  }
  othersDone = true;
  auto [sentAfterOthers, received] = slow.get();
  EXPECT_TRUE(sentAfterOthers);
  EXPECT_TRUE(received.ends_with("\r\n\r\nok")) << received;
}

TEST(ProxyFaults, StopAndRestartWithConnectionsInEveryStateLeaksNothing) {
  // Origins that never answer, and that echo tunnel traffic line by line.
  ConcurrentOrigin silent([](TIdContext &c) { c.Connection().IOHandler().ReadLine(); });
  ConcurrentOrigin echo([](TIdContext &c) {
    auto &io = c.Connection().IOHandler();
    io.WriteLine(io.ReadLine());
  });
  const std::size_t before = openDescriptors();
  {
    Proxy proxy;
    proxy.server.ListenQueue = 512;
    proxy.server.SetActive(false);
    proxy.server.SetActive(true); // the new queue length takes effect
    const std::string get = "GET http://" + silent.address() + "/ HTTP/1.0\r\n\r\n";
    const std::string states[] = {
        "",                                                          // connected, nothing sent
        "GET http://",                                               // inside the request line
        "GET http://" + silent.address() + "/ HTTP/1.0\r\nA: b\r\n", // inside the header block
        get,                                                         // waiting on a silent origin
        "POST http://" + silent.address() + "/ HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc",
        "CONNECT " + echo.address() + " HTTP/1.0\r\n\r\n",       // an idle tunnel
        "CONNECT " + echo.address() + " HTTP/1.0\r\n\r\nping\n", // a tunnel with traffic
    };
    std::vector<Peer> clients;
    for (int round = 0; round < 40; ++round)
      for (const auto &bytes : states) {
        clients.push_back(proxy.connect());
        clients.back().send(bytes);
      }
    // Every tunnel with traffic has its echo back, so every state is in place.
    for (std::size_t i = 6; i < clients.size(); i += std::size(states))
      ASSERT_TRUE(clients[i].readUntil("ping\r\n"));
    auto stopped = std::async(std::launch::async, [&] { proxy.server.SetActive(false); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(2s));
    for (auto &client : clients) {
      client.readToClose();
      EXPECT_TRUE(client.closed);
    }
    EXPECT_EQ(0u, proxy.server.ContextCount());

    proxy.server.SetActive(true); // and it serves again
    ConcurrentOrigin answering(answerEveryRequest);
    Peer again = proxy.exchange("GET http://" + answering.address() + "/ HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(again.received.ends_with("\r\n\r\nok"));
  }
  // The origins' own connections end once the proxy has closed its side.
  for (int i = 0; i < 200 && silent.server.ContextCount() + echo.server.ContextCount() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(before, openDescriptors());
}

// An origin that fails before its answer begins gets the client a 502; one that fails in the
// middle of it gets the client a reset, never a close that would make a cut body look whole.
TEST(ProxyFaults, AnOriginThatResetsEndsTheRequestWithWhatArrived) {
  const std::string longBody = "HTTP/1.0 200 OK\r\n\r\n" + pattern(100000, 5);
  struct Case {
    const char *name;
    std::string sent;     // by the origin before its reset
    std::string expected; // what the client then has, or a prefix of it after a reset
    bool reset;
  } cases[] = {
      {"before the header block", "", "HTTP/1.0 502 ", false},
      {"inside the header block", "HTTP/1.0 200 OK\r\nContent-Le", "HTTP/1.0 502 ", false},
      {"inside a counted body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12345",
       "HTTP/1.0 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n12345", true},
      {"inside a body that ends at the close", longBody, closing(longBody), true},
      {"inside a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nab", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(resetAfter(c.sent));
    Proxy proxy;
    Peer client = proxy.exchange("GET http://" + origin.address() + "/ HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(client.reset, c.reset);
    if (c.reset) {
      EXPECT_TRUE(c.expected.starts_with(client.received)) << client.received.size();
    } else {
      EXPECT_EQ(c.expected, client.received.substr(0, c.expected.size()));
      EXPECT_NE(client.received.find("without an answer"), std::string::npos);
    }
  }
}

// The same for a tunnel: an origin that resets is passed on as a reset, not as the end of the
// stream.
TEST(ProxyFaults, ATunnelWhoseOriginResetsResetsTheClient) {
  Origin origin([](Peer &p) {
    p.readUntil("ping");
    p.send("pong");
    net::resetOnClose(p.fd());
    p.close();
  });
  Proxy proxy;
  Peer client = proxy.connect();
  client.send("CONNECT " + origin.address() + " HTTP/1.1\r\n\r\nping");
  EXPECT_TRUE(client.readToClose());
  EXPECT_TRUE(client.reset);
}

} // namespace
} // namespace proxytest
