#include "proxy/IdHTTPProxyServer.h"

#include "ProxyFixture.h"
#include "net/IdIOHandlerStack.h"
#include "proxy/Tunnel.h"
#include "tests/common/Descriptors.h"
#include "tests/common/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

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

// One side sends and then shuts down only its sending side (as `nc -N` or a scripted protocol
// does); the other side reads up to that end and only then answers. The answer arrives whole,
// and each end reaches the other side.
TEST(ProxyTunnel, HalfCloseInEitherDirectionDeliversTheAnswer) {
  struct Case {
    const char *name;
    bool clientEndsFirst; // else the origin does
    std::size_t size;     // of the message and of the answer
  } cases[] = {
      {"client ends a short message", true, 5},
      {"client ends a megabyte", true, 1u << 20},
      {"origin ends a short message", false, 5},
      {"origin ends a megabyte", false, 1u << 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = pattern(c.size, 21), answer = pattern(c.size, 22);
    auto endFirst = [&](Peer &p) {
      p.send(message);
      p.shutdownWrite();
      p.readToClose();
    };
    auto answerAtTheEnd = [&](Peer &p) {
      p.readToClose();
      p.send(answer);
    };
    Origin origin([&](Peer &p) { c.clientEndsFirst ? answerAtTheEnd(p) : endFirst(p); });
    Proxy proxy;
    Peer client = proxy.connect();
    client.send(connectRequest(origin));
    ASSERT_TRUE(client.readCount(kAnswer.size()));
    c.clientEndsFirst ? endFirst(client) : answerAtTheEnd(client);
    client.close();
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(client.received.size(), kAnswer.size() + c.size);
    EXPECT_TRUE(client.received == kAnswer + (c.clientEndsFirst ? answer : message));
    ASSERT_TRUE(origin.waitServed());
    EXPECT_TRUE(origin.received() == (c.clientEndsFirst ? message : answer));
    EXPECT_TRUE(origin.closedByProxy());
  }
}

// The client uploads everything before it reads anything, while the origin sends its answer at
// the same time: the upload must go on while the answer waits for the client. Also when the
// origin ends its sending side early and goes on reading.
TEST(ProxyTunnel, UploadGoesOnWhileTheClientDoesNotRead) {
  struct Case {
    const char *name;
    std::size_t upload, answer;
    std::size_t answerAfter; // upload bytes the origin reads before it answers
  } cases[] = {
      {"both ways at once", 64u << 20, 64u << 20, 0},
      {"origin answers early and ends its sending side", 16u << 20, 1u << 20, 256u << 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string up = pattern(c.upload, 31), down = pattern(c.answer, 32);
    Origin origin([&](Peer &p) {
      p.readCount(c.answerAfter);
      std::thread sender([&] {
        p.send(down);
        p.shutdownWrite();
      });
      p.readCount(c.upload);
      sender.join();
      p.readToClose();
    });
    Proxy proxy;
    Peer client = proxy.connect();
    client.send(connectRequest(origin));
    ASSERT_TRUE(client.send(up)) << "the upload stalled";
    client.shutdownWrite();
    // Under a sanitizer on a busy machine, reading it all may take more than one wait.
    for (int wait = 0; wait < 4 && !client.closed; ++wait)
      client.readToClose();
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(client.received.size(), kAnswer.size() + down.size());
    EXPECT_TRUE(client.received == kAnswer + down);
    ASSERT_TRUE(origin.waitServed());
    EXPECT_EQ(origin.received().size(), up.size());
    EXPECT_TRUE(origin.received() == up);
    EXPECT_TRUE(origin.closedByProxy());
  }
}

// As after an upgrade: the request relay has read both heads, and what came right after them
// is in the handlers' buffers. It goes through first, each way.
TEST(ProxyTunnel, BytesAlreadyReadByEitherHandlerGoFirst) {
  auto connection = [] {
    auto [listener, port] = bindLoopback("127.0.0.1", true);
    Peer peer = Peer::connectTo(port);
    auto handler = std::make_unique<TIdIOHandlerStack>(testsock::acceptWithin(listener.fd(), 5000));
    return std::make_pair(std::move(peer), std::move(handler));
  };
  auto [client, clientIO] = connection();
  auto [origin, originIO] = connection();
  const std::string up = "after the request", down = "after the 101 answer";
  client.send("GET / HTTP/1.1\r\nUpgrade: x\r\n\r\n" + up);
  origin.send("HTTP/1.1 101 Switching Protocols\r\n\r\n" + down);
  std::vector<std::string> head;
  clientIO->CaptureLines(head);
  originIO->CaptureLines(head);
  ASSERT_EQ(clientIO->InputBufferSize(), up.size());
  ASSERT_EQ(originIO->InputBufferSize(), down.size());

  std::atomic<bool> failed{false};
  std::thread tunnel([&] {
    try {
      TunnelTraffic traffic;
      Tunnel(*clientIO, *originIO, traffic);
    } catch (...) {
      failed = true;
    }
  });
  EXPECT_TRUE(client.readCount(down.size()));
  EXPECT_TRUE(origin.readCount(up.size()));
  EXPECT_EQ(client.received, down);
  EXPECT_EQ(origin.received, up);
  // A peer that vanishes without a word is noticed by keepalive probes after 5 idle minutes.
  for (int fd : {clientIO->Fd(), originIO->Fd()}) {
    int idle = 0;
    bool idleKnown = false;
    EXPECT_TRUE(testplatform::keepAliveOn(fd, idle, idleKnown));
    if (idleKnown) {
      EXPECT_EQ(300, idle);
    }
  }
  client.shutdownWrite();
  origin.shutdownWrite();
  EXPECT_TRUE(client.readToClose());
  EXPECT_TRUE(origin.readToClose());
  tunnel.join();
  EXPECT_FALSE(failed);
}

// Bulk traffic moves through a pipe; a tunnel that has gone quiet gives it back (an idle tunnel
// holds none) and still carries what comes later.
TEST(ProxyTunnel, AQuietTunnelGivesItsPipeBack) {
  const std::string bulk = pattern(1u << 20, 41);
  Origin origin([&](Peer &p) {
    if (!p.send("hi") || !p.readCount(2) || !p.send(bulk) || !p.readCount(2 + 4))
      return;
    p.send("pong");
    p.readToClose();
  });
  Proxy proxy;
  Peer client = proxy.connect();
  client.send(connectRequest(origin));
  ASSERT_TRUE(client.readCount(kAnswer.size() + 2)); // the origin has accepted
  const std::size_t idle = openDescriptors();
  client.send("go");
  ASSERT_TRUE(client.readCount(kAnswer.size() + 2 + bulk.size()));
  for (auto deadline = Clock::now() + 3s; openDescriptors() > idle && Clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(openDescriptors(), idle);
  client.send("ping");
  ASSERT_TRUE(client.readCount(kAnswer.size() + 2 + bulk.size() + 4));
  EXPECT_TRUE(client.received == kAnswer + "hi" + bulk + "pong");
  client.close();
  ASSERT_TRUE(origin.waitServed());
  EXPECT_EQ(origin.received(), "goping");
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
