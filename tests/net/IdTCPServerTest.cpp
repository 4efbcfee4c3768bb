#include "net/IdTCPServer.h"

#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "tests/common/Descriptors.h"
#include "tests/common/TestSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#if !defined(_WIN32) // descriptor limits and CPU time: POSIX facilities
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

// A loopback server on a port the system chooses.
struct LoopbackServer {
  explicit LoopbackServer(TIdTCPServer::TIdServerThreadEvent execute) {
    server.OnExecute = std::move(execute);
    server.Bindings().push_back({"127.0.0.1", 0});
  }
  int port() { return server.Bindings()[0].Port; }
  TIdTCPServer server;
};

// Runs f on another thread; true when it finished within the limit.
template <class F> bool finishesWithin(std::chrono::milliseconds limit, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  return done.wait_for(limit) == std::future_status::ready;
}

TEST(TCPServer, EchoesLinesAndRaisesConnectAndDisconnectInOrder) {
  LoopbackServer s([](TIdContext &c) {
    auto &io = c.Connection().IOHandler();
    io.WriteLine("echo " + io.ReadLine());
  });
  std::mutex m;
  std::vector<std::string> events;
  s.server.OnConnect = [&](TIdContext &c) {
    std::lock_guard l(m);
    events.push_back("connect " + std::to_string(c.Binding().PeerPort));
  };
  s.server.OnDisconnect = [&](TIdContext &c) {
    std::lock_guard l(m);
    events.push_back("disconnect " + std::to_string(c.Binding().PeerPort));
  };
  s.server.SetActive(true);
  ASSERT_NE(0, s.port());

  int clientPort = 0;
  {
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = s.port();
    client.ConnectToHost();
    clientPort = client.Binding().Port;
    client.IOHandler().WriteLine("hello");
    EXPECT_EQ("echo hello", client.IOHandler().ReadLine());
    client.CloseConnection();
  }
  for (int i = 0; i < 200 && s.server.ContextCount() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  s.server.SetActive(false);
  std::lock_guard l(m);
  EXPECT_EQ((std::vector<std::string>{"connect " + std::to_string(clientPort),
                                      "disconnect " + std::to_string(clientPort)}),
            events);
}

TEST(TCPServer, NeedsOnExecuteOrRefusesToActivate) {
  TIdTCPServer server;
  server.Bindings().push_back({"127.0.0.1", 0});
  EXPECT_THROW(server.SetActive(true), EIdTCPNoOnExecute);
  EXPECT_FALSE(server.Active());
}

TEST(TCPServer, BindFailureLeavesItInactive) {
  LoopbackServer first([](TIdContext &c) { c.Connection().IOHandler().ReadLine(); });
  first.server.SetActive(true);
  struct Case {
    const char *name;
    TIdBinding binding;
  } cases[] = {{"port in use", {"127.0.0.1", first.port()}},
               {"port above 65535", {"127.0.0.1", 70000}},
               {"address not local", {"192.0.2.1", 0}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer second([](TIdContext &) {});
    second.server.Bindings()[0] = c.binding;
    try {
      second.server.SetActive(true);
      ADD_FAILURE() << "activation succeeded";
    } catch (const EIdCouldNotBindSocket &e) {
      EXPECT_STREQ("Could not bind socket. Address and port are already in use.", e.what());
    }
    EXPECT_FALSE(second.server.Active());
  }
}

TEST(TCPServer, RestartsOnTheSamePortAfterServing) {
  LoopbackServer s([](TIdContext &c) {
    c.Connection().IOHandler().WriteLine("hi");
    c.Connection().CloseConnection();
  });
  s.server.SetActive(true);
  int port = s.port();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = port;
    client.ConnectToHost();
    EXPECT_EQ("hi", client.IOHandler().ReadLine());
    s.server.SetActive(false);
    s.server.SetActive(true); // the closed connections' TIME_WAIT must not block the bind
    EXPECT_EQ(port, s.port());
  }
}

TEST(TCPServer, DeactivationEndsIdleClientsAndSilentOrigins) {
  // An origin that accepts and never answers.
  LoopbackServer origin([](TIdContext &c) { c.Connection().IOHandler().ReadLine(); });
  origin.server.SetActive(true);

  std::atomic<int> started{0};
  LoopbackServer s([&](TIdContext &c) {
    if (c.Connection().IOHandler().ReadLine() == "wait") {
      started++;
      c.Connection().IOHandler().ReadLine(); // a client that sends nothing more
    } else {
      TIdTCPClient out;
      out.Host = "127.0.0.1";
      out.Port = origin.port();
      out.ConnectToHost();
      started++;
      out.IOHandler().ReadLine(); // an origin that never answers
    }
  });
  s.server.SetActive(true);
  std::vector<std::unique_ptr<TIdTCPClient>> clients;
  for (int i = 0; i < 20; ++i) {
    auto client = std::make_unique<TIdTCPClient>();
    client->Host = "127.0.0.1";
    client->Port = s.port();
    client->ConnectToHost();
    client->IOHandler().WriteLine(i % 2 ? "wait" : "relay");
    clients.push_back(std::move(client));
  }
  for (int i = 0; i < 500 && started < 20; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(20, started);
  EXPECT_TRUE(finishesWithin(1s, [&] { s.server.SetActive(false); }));
  EXPECT_EQ(0u, s.server.ContextCount());
  origin.server.SetActive(false);
}

TEST(TCPServer, MaxConnectionsRefusesTheSurplus) {
  struct Refusing : TIdTCPServer {
    void RefuseConnection(TIdIOHandlerStack &io) override { io.WriteLine("busy"); }
  } server;
  server.OnExecute = [](TIdContext &c) { c.Connection().IOHandler().ReadLine(); };
  server.Bindings().push_back({"127.0.0.1", 0});
  server.MaxConnections = 1;
  server.SetActive(true);
  TIdTCPClient first, second;
  first.Host = second.Host = "127.0.0.1";
  first.Port = second.Port = server.Bindings()[0].Port;
  first.ConnectToHost();
  for (int i = 0; i < 200 && server.ContextCount() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  second.ConnectToHost();
  EXPECT_EQ("busy", second.IOHandler().ReadLine());
  EXPECT_THROW(second.IOHandler().ReadLine(), EIdConnClosedGracefully);
  server.SetActive(false);
}

TEST(TCPServer, ARefusalHoldsNoLockWhileItWritesAndCloses) {
  // A refusal that cannot finish (a peer that takes nothing, say) until the test lets it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> refusing{false};
  struct Refusing : TIdTCPServer {
    std::function<void()> refuse;
    void RefuseConnection(TIdIOHandlerStack &) override { refuse(); }
  } server;
  server.refuse = [&] {
    refusing = true;
    released.wait_for(5s);
  };
  server.OnExecute = [](TIdContext &c) { c.Connection().IOHandler().ReadLine(); };
  server.Bindings().push_back({"127.0.0.1", 0});
  server.MaxConnections = 1;
  server.SetActive(true);
  TIdTCPClient first, second, third;
  first.Host = second.Host = third.Host = "127.0.0.1";
  first.Port = second.Port = third.Port = server.Bindings()[0].Port;
  first.ConnectToHost();
  for (int i = 0; i < 200 && server.ContextCount() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  second.ConnectToHost();
  for (int i = 0; i < 200 && !refusing; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(refusing);
  // Meanwhile the live list is free: it can be read, and the first client can leave.
  EXPECT_TRUE(finishesWithin(1s, [&] { return server.ContextCount(); }));
  first.CloseConnection();
  EXPECT_TRUE(finishesWithin(2s, [&] {
    for (int i = 0; i < 300 && server.ContextCount() > 0; ++i)
      std::this_thread::sleep_for(5ms);
  }));
  EXPECT_EQ(0u, server.ContextCount());
  release.set_value();
  EXPECT_THROW(second.IOHandler().ReadLine(), EIdConnClosedGracefully);
  server.SetActive(false);
}

TEST(TCPClient, ArgumentsAndFailures) {
  TIdTCPClient client;
  EXPECT_THROW(client.ConnectToHost(), EIdHostRequired);
  client.Host = "127.0.0.1";
  EXPECT_THROW(client.ConnectToHost(), EIdPortRequired);
  client.Port = 70000;
  EXPECT_THROW(client.ConnectToHost(), EIdSocketError);
  // A port nobody listens on: find one by binding and closing.
  auto [probe, port] = testsock::bindLoopback("127.0.0.1", false);
  client.Port = port;
  probe.reset();
  EXPECT_THROW(client.ConnectToHost(), EIdSocketError);
  client.Host = "no-such-host.invalid";
  EXPECT_THROW(client.ConnectToHost(), EIdSocketError);
}

TEST(TCPClient, ReachesIPv4AndIPv6Listeners) {
  LoopbackServer v4([](TIdContext &c) { c.Connection().IOHandler().WriteLine("v4"); });
  v4.server.SetActive(true);
  LoopbackServer v6([](TIdContext &c) { c.Connection().IOHandler().WriteLine("v6"); });
  v6.server.Bindings()[0] = {"::1", 0};
  bool haveV6 = true;
  try {
    v6.server.SetActive(true);
  } catch (const EIdCouldNotBindSocket &) {
    haveV6 = false; // no IPv6 loopback on this machine
  }
  struct Case {
    std::string host;
    int port;
    std::string reply;
  };
  std::vector<Case> cases = {{"127.0.0.1", v4.port(), "v4"}, {"localhost", v4.port(), "v4"}};
  if (haveV6)
    cases.push_back({"::1", v6.port(), "v6"});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    TIdTCPClient client;
    client.Host = c.host;
    client.Port = c.port;
    client.ConnectToHost();
    EXPECT_EQ(c.reply, client.IOHandler().ReadLine());
  }
}

// An IPv4 and an IPv6 binding asking for port 0 get one port, each family its own socket: the
// IPv6 wildcard takes no IPv4 client.
TEST(TCPServer, BindingsOfBothFamiliesShareOnePortAndKeepTheirOwnClients) {
  if (!testsock::bindLoopback("::1").first.valid())
    GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  const auto greet = [](TIdContext &c) {
    c.Connection().IOHandler().WriteLine(c.Binding().IP + " from " + c.Binding().PeerIP);
    c.Connection().CloseConnection();
  };
  LoopbackServer both(greet);
  both.server.Bindings().push_back({"::", 0});
  both.server.SetActive(true);
  ASSERT_EQ(both.server.Bindings()[1].Port, both.port());
  EXPECT_EQ(both.server.Bindings()[1].IP, "::");
  LoopbackServer v6only(greet);
  v6only.server.Bindings()[0] = {"::", 0};
  v6only.server.SetActive(true);
  struct Case {
    LoopbackServer &server;
    const char *client;
    std::string reply; // empty: the connection is refused
  } cases[] = {
      {both, "127.0.0.1", "127.0.0.1 from 127.0.0.1"},
      {both, "::1", "::1 from ::1"},
      {v6only, "::1", "::1 from ::1"},
      {v6only, "127.0.0.1", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.client) + " to port " + std::to_string(c.server.port()));
    TIdTCPClient client;
    client.Host = c.client;
    client.Port = c.server.port();
    if (c.reply.empty()) {
      EXPECT_THROW(client.ConnectToHost(), EIdSocketError);
      continue;
    }
    client.ConnectToHost();
    EXPECT_EQ(client.IOHandler().ReadLine(), c.reply);
  }
}

// A port free on one address and taken on the other: nothing listens, the bindings keep what
// was asked for, and the message names the address that failed.
TEST(TCPServer, APortTakenOnOneAddressFailsTheWholeActivation) {
  auto [taken, port] = testsock::bindLoopback("::1");
  if (!taken.valid())
    GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  LoopbackServer server([](TIdContext &) {});
  server.server.Bindings() = {{"127.0.0.1", port}, {"::1", port}};
  try {
    server.server.SetActive(true);
    FAIL() << "activated";
  } catch (const EIdCouldNotBindSocket &e) {
    EXPECT_EQ(std::string(e.what()), "Could not bind socket. Address and port are already in "
                                     "use. ([::1]:" +
                                         std::to_string(port) + ")");
  }
  EXPECT_FALSE(server.server.Active());
  EXPECT_EQ(server.server.Bindings()[0].Port, port);
  EXPECT_EQ(server.server.Bindings()[1].IP, "::1");
  // The IPv4 address was let go again.
  auto [again, samePort] = testsock::bindLoopback("127.0.0.1");
  EXPECT_TRUE(again.valid());
  TIdTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = port;
  EXPECT_THROW(client.ConnectToHost(), EIdSocketError);
}

} // namespace

namespace {

#if !defined(_WIN32)
int highestDescriptor() {
  int highest = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  return highest;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

#endif

TEST(TCPServer, OutOfDescriptorsClosesTheSurplusWithoutSpinningAndRecovers) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a limit on open descriptors, which Windows does not have";
#else
#ifdef CALVORAN_UBSAN
  // That sanitizer opens a pipe to check each object type it meets for the first time; with no
  // descriptor left it reports every such object as invalid. The other builds run this test.
  GTEST_SKIP() << "needs descriptors the undefined-behaviour sanitizer takes for itself";
#endif
  LoopbackServer s([](TIdContext &c) {
    auto &io = c.Connection().IOHandler();
    io.WriteLine("echo " + io.ReadLine());
  });
  s.server.SetActive(true);
  auto exchange = [&](const std::string &line) {
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = s.port();
    client.ConnectToHost();
    client.IOHandler().WriteLine(line);
    return client.IOHandler().ReadLine();
  };
  // Served once while descriptors are plenty.
  EXPECT_EQ("echo first", exchange("first"));
  // That connection's descriptor on the server's side must be gone before the numbers are
  // counted: closed later, it would leave a free number below the limit.
  for (int i = 0; i < 300 && s.server.ContextCount() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(0u, s.server.ContextCount());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(s.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sockets made before the limit drops; connecting them needs no new descriptor here, but
  // accepting them does on the server's side.
  std::vector<net::Socket> clients;
  for (int i = 0; i < 6; ++i)
    clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // The limit applies to descriptor numbers: fill every free number below the highest open one,
  // then allow none above.
  std::vector<net::Socket> fillers;
  int highest = highestDescriptor();
  int fd = 0;
  while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < highest)
    fillers.emplace_back(fd);
  ::close(fd);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(fd);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  for (auto &c : clients) {
    timeval tv{3, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(0, ::connect(c.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address));
  }
  // With no descriptor free, each client is accepted with the reserve descriptor and closed at
  // once (a waiting thread holds no descriptor of its own). None is left waiting.
  int closed = 0;
  for (auto &c : clients) {
    ASSERT_EQ(2, ::send(c.fd(), "x\n", 2, MSG_NOSIGNAL));
    char reply[16];
    ssize_t n = ::recv(c.fd(), reply, sizeof reply, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) // closed before or after our line came
      ++closed;
    else
      EXPECT_EQ("echo x\r\n",
                std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
  }
  EXPECT_GE(closed, 4);
  double before = cpuSeconds();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(cpuSeconds() - before, 0.15); // the listener waits, it does not spin
  clients.clear();
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));

  EXPECT_EQ("echo again", exchange("again"));
#endif
}

TEST(TCPServer, StopAndRestartLeaksNoDescriptorAndJoinsEveryThread) {
  LoopbackServer s([](TIdContext &c) { c.Connection().IOHandler().ReadLine(); });
  s.server.ListenQueue = 256;
  std::size_t before = openDescriptors();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    s.server.SetActive(true);
    std::vector<std::unique_ptr<TIdTCPClient>> clients;
    for (int i = 0; i < 100; ++i) {
      auto client = std::make_unique<TIdTCPClient>();
      client->Host = "127.0.0.1";
      client->Port = s.port();
      client->ConnectToHost();
      if (i % 3 == 0)
        client->IOHandler().Write("partial line without end");
      clients.push_back(std::move(client));
    }
    for (int i = 0; i < 300 && s.server.ContextCount() < 100; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finishesWithin(2s, [&] { s.server.SetActive(false); }));
    EXPECT_EQ(0u, s.server.ContextCount());
  }
  EXPECT_EQ(before, openDescriptors());
}

} // namespace

namespace {

TEST(TCPServer, StopsCleanlyWhileClientsKeepArriving) {
  LoopbackServer s([](TIdContext &c) { c.Connection().IOHandler().ReadLine(); });
  s.server.SetActive(true);
  const int port = s.port();
  std::atomic<bool> done{false};
  // Clients arrive all the time, so some are accepted just as the server stops.
  std::thread arrivals([&] {
    while (!done) {
      try {
        TIdTCPClient client;
        client.Host = "127.0.0.1";
        client.Port = port;
        client.ConnectToHost();
      } catch (const EIdException &) {
        // between a stop and the next start nobody listens
      }
    }
  });
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(finishesWithin(2s, [&] { s.server.SetActive(false); }));
    EXPECT_EQ(0u, s.server.ContextCount());
    s.server.SetActive(true);
  }
  done = true;
  arrivals.join();
}

} // namespace
