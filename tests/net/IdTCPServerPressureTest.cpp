// The server under pressure: bursts of connects, thousands of held connections, a low
// descriptor limit, idle peers, memory after a burst, and a stop during a look-up that never
// ends.
#include "net/IdTCPServer.h"

#include "net/IdException.h"
#include "net/IdStream.h"
#include "net/IdTCPClient.h"

#include "tests/common/Platform.h"
#include "tests/common/TestSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if !defined(_WIN32) // descriptor limits, /proc, namespaces: Linux facilities
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__has_feature)
#define TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define TEST_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || TEST_HAS_FEATURE(thread_sanitizer)
#define TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__) || TEST_HAS_FEATURE(address_sanitizer) || defined(TEST_TSAN)
#define TEST_SANITIZER_ALLOCATOR 1
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An echo server on 127.0.0.1 with the system's port choice and the default listen queue.
struct EchoServer {
  EchoServer() {
    server.OnExecute = [](TIdContext &c) {
      auto &io = c.Connection().IOHandler();
      io.WriteLine("echo " + io.ReadLine());
    };
    server.Bindings().push_back({"127.0.0.1", 0});
  }
  int port() { return server.Bindings()[0].Port; }
  TIdTCPServer server;
};

// A non-blocking connect to 127.0.0.1:port, in progress or done.
net::Socket startConnect(int port) {
  int error = 0;
  net::Socket s = net::openStreamSocket(AF_INET, error);
  sockaddr_storage a = testsock::loopbackAddress(port);
  int rc = net::startConnect(s.fd(), a, sizeof(sockaddr_in));
  EXPECT_TRUE(rc <= 0) << EIdSocketError(rc).what();
  return s;
}

// Opens n connections at once; returns them once connected and the slowest connect in ms.
std::vector<net::Socket> connectAtOnce(int port, std::size_t n, double &worstMs) {
  auto start = Clock::now();
  std::vector<net::Socket> sockets;
  for (std::size_t i = 0; i < n; ++i)
    sockets.push_back(startConnect(port));
  std::vector<bool> done(n, false);
  std::size_t left = n;
  worstMs = 0;
  auto deadline = start + 10s;
  while (left > 0 && Clock::now() < deadline) {
    std::vector<net::PollEntry> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < n; ++i)
      if (!done[i]) {
        fds.push_back({sockets[i].fd(), net::kWritable, 0});
        which.push_back(i);
      }
    net::pollSockets(fds.data(), fds.size(), 100, nullptr);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].got)
        continue;
      int error = net::socketError(fds[k].fd);
      EXPECT_EQ(0, error) << EIdSocketError(error).what();
      done[which[k]] = true;
      --left;
      worstMs = std::max(worstMs,
                         std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  EXPECT_EQ(0u, left) << "connects still in progress after 10 s";
  return sockets;
}

// The next reply line, or what came before a close ("(closed)" added) or before `limit`.
std::string readReply(int fd, std::chrono::milliseconds limit) {
  std::string reply;
  auto deadline = Clock::now() + limit;
  while (reply.find('\n') == std::string::npos && Clock::now() < deadline) {
    char buf[256];
    std::size_t n = 0;
    auto got = testsock::receiveWithin(fd, buf, sizeof buf, 50, n);
    if (got == testsock::Received::kData)
      reply.append(buf, n);
    else if (got != testsock::Received::kTimedOut)
      return reply + "(closed)";
  }
  return reply;
}

// Sends every byte on a non-blocking socket; false when the connection fails or stalls.
bool sendAll(int fd, std::string_view bytes) { return testsock::sendWithin(fd, bytes, 30000); }

// Sends one line and returns the reply line, waiting at most `limit`.
std::string roundTrip(int fd, const std::string &line, std::chrono::milliseconds limit = 10s) {
  return sendAll(fd, line + "\n") ? readReply(fd, limit) : "send failed";
}

// "(closed)" once the peer has closed, waiting at most `limit`; else what arrived meanwhile.
std::string waitForClose(int fd, std::chrono::milliseconds limit) {
  std::string got;
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    char buf[256];
    std::size_t n = 0;
    auto result = testsock::receiveWithin(fd, buf, sizeof buf, 50, n);
    if (result == testsock::Received::kData)
      got.append(buf, n);
    else if (result != testsock::Received::kTimedOut)
      return got + "(closed)";
  }
  return got;
}

template <class Predicate> bool waitUntil(std::chrono::milliseconds limit, Predicate p) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;
       std::this_thread::sleep_for(5ms))
    if (p())
      return true;
  return p();
}

// True when f returns within the limit (it is waited for in any case).
template <class F> bool finishesWithin(std::chrono::milliseconds limit, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  return done.wait_for(limit) == std::future_status::ready;
}

TEST(TCPServerPressure, ABurstBeyondAShortListenQueueConnectsAtOnceAndIsServed) {
  EchoServer s;
  s.server.SetActive(true);
  double worstMs = 0;
  std::vector<net::Socket> clients = connectAtOnce(s.port(), 200, worstMs);
  // A handshake dropped for a full listen queue is retried only after a second.
  EXPECT_LT(worstMs, 900.0);
  for (std::size_t i = 0; i < clients.size(); ++i)
    ASSERT_EQ("echo " + std::to_string(i) + "\r\n", roundTrip(clients[i].fd(), std::to_string(i)))
        << "client " << i;
  clients.clear();
  s.server.SetActive(false);
}

TEST(TCPServerPressure, HeldConnectionsNeitherStopOthersBeingServedNorDelayAStop) {
  net::raiseOpenFileLimit();
  // Each held connection takes a descriptor on both ends, here in one process.
  const std::size_t held = std::min<std::size_t>(1000, (testplatform::descriptorLimit() - 200) / 2);
  EchoServer s;
  s.server.SetActive(true);
  double worstMs = 0;
  std::vector<net::Socket> clients;
  for (std::size_t i = 0; i < held; i += 100) {
    for (auto &c : connectAtOnce(s.port(), std::min<std::size_t>(100, held - i), worstMs)) {
      ASSERT_TRUE(testsock::sendWithin(c.fd(), "GET /", 5000)); // a request line without its end
      clients.push_back(std::move(c));
    }
  }
  ASSERT_TRUE(waitUntil(60s, [&] { return s.server.ContextCount() == held; }))
      << s.server.ContextCount() << " of " << held << " served";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto start = Clock::now();
    net::Socket another = std::move(connectAtOnce(s.port(), 1, worstMs).front());
    EXPECT_EQ("echo next\r\n", roundTrip(another.fd(), "next"));
    EXPECT_LT(Clock::now() - start, 2s);
  }
  EXPECT_TRUE(finishesWithin(5s, [&] { s.server.SetActive(false); }));
  EXPECT_EQ(0u, s.server.ContextCount());
}

#if !defined(_WIN32)
std::vector<int> openBelow(int limit) {
  std::vector<int> open;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd < limit)
      open.push_back(fd);
  }
  return open;
}

// A socket whose descriptor number lies at or above `floor`, out of the way of a low limit.
net::Socket highSocket(int floor) {
  net::Socket low(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return net::Socket(::fcntl(low.fd(), F_DUPFD_CLOEXEC, floor));
}

#endif

TEST(TCPServerPressure, ThreadsWaitingForClientsHoldNoDescriptors) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a limit on open descriptors, which Windows does not have";
#else
#ifdef CALVORAN_UBSAN
  // That sanitizer opens a pipe to check each object type it meets for the first time; with no
  // descriptor left it reports every such object as invalid. The other builds run this test.
  GTEST_SKIP() << "needs descriptors the undefined-behaviour sanitizer takes for itself";
#endif
  constexpr int kLimit = 64;
  // Each request needs a descriptor of its own besides its connection, as a proxy's does for
  // its outbound connection.
  TIdTCPServer server;
  server.OnExecute = [](TIdContext &c) {
    auto &io = c.Connection().IOHandler();
    std::string line = io.ReadLine();
    net::Socket own(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    io.WriteLine(own.valid() ? line + " ok" : line + " out of descriptors");
  };
  server.Bindings().push_back({"127.0.0.1", 0});
  server.SetActive(true);
  const int port = server.Bindings()[0].Port;
  // Every client socket lies above the limit, so the numbers below it are the server's.
  constexpr int kFloor = 1000;
  const int free = kLimit - static_cast<int>(openBelow(kLimit).size());
  ASSERT_GT(free, 10);
  const int burst = free - 1; // one number stays free for the thread waiting for the next
  std::vector<net::Socket> clients, later;
  for (int i = 0; i < burst; ++i)
    clients.push_back(highSocket(kFloor));
  for (int i = 0; i < 3; ++i)
    later.push_back(highSocket(kFloor));
  for (auto &c : clients)
    ASSERT_GE(c.fd(), kFloor);

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = kLimit;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  // A burst of clients that come, wait a while and go: a thread each, then idle threads.
  sockaddr_storage storage = testsock::loopbackAddress(port);
  auto &address = reinterpret_cast<sockaddr_in &>(storage);
  for (auto &c : clients)
    ASSERT_EQ(0, ::connect(c.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address));
  EXPECT_TRUE(waitUntil(10s, [&] { return server.ContextCount() == std::size_t(burst); }))
      << server.ContextCount() << " of " << burst << " served";
  clients.clear();
  EXPECT_TRUE(waitUntil(10s, [&] { return server.ContextCount() == 0; }));
  for (std::size_t i = 0; i < later.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, ::connect(later[i].fd(), reinterpret_cast<sockaddr *>(&address), sizeof address));
    EXPECT_EQ("request ok\r\n", roundTrip(later[i].fd(), "request"));
  }
  later.clear();
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  server.SetActive(false);
#endif
}

TEST(TCPServerPressure, LineIdleTimeoutClosesSilentClientsAndSparesSlowOnes) {
  struct Case {
    const char *name;
    std::chrono::milliseconds gap; // between two bytes of the line; 0: the client falls silent
    std::string expected;
  } cases[] = {{"silent after a few bytes", 0ms, "(closed)"},
               {"a byte every 40 ms, 30 bytes", 40ms, "echo 0123456789abcdefghijklmnopqrst\r\n"}};
  EchoServer s;
  s.server.LineIdleTimeout = 500;
  s.server.SetActive(true);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    double worstMs = 0;
    net::Socket client = std::move(connectAtOnce(s.port(), 1, worstMs).front());
    std::string line = "0123456789abcdefghijklmnopqrst";
    auto start = Clock::now();
    if (c.gap == 0ms) {
      ASSERT_TRUE(testsock::sendWithin(client.fd(), "GET", 5000));
    } else {
      for (char ch : line) {
        ASSERT_TRUE(testsock::sendWithin(client.fd(), std::string_view(&ch, 1), 5000));
        std::this_thread::sleep_for(c.gap);
      }
    }
    if (c.gap == 0ms)
      EXPECT_EQ(c.expected, waitForClose(client.fd(), 5s));
    else
      EXPECT_EQ(c.expected, roundTrip(client.fd(), "", 5s));
    EXPECT_LT(Clock::now() - start, 8s);
  }
  s.server.SetActive(false);
}

#if !defined(_WIN32)
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Memory mappings of this process; each thread's stack is one, with its guard page.
long mappings() {
  std::ifstream maps("/proc/self/maps");
  long count = 0;
  for (std::string line; std::getline(maps, line);)
    ++count;
  return count;
}

#endif

TEST(TCPServerPressure, MemoryComesBackAfterABurst) {
#if defined(_WIN32)
  GTEST_SKIP() << "reads resident memory and mappings from /proc";
#else
#ifdef TEST_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by design";
#endif
  net::raiseOpenFileLimit();
  // Clients that hold a partial line, send a long head line, or a large body.
  TIdTCPServer server;
  server.OnExecute = [](TIdContext &c) {
    auto &io = c.Connection().IOHandler();
    io.MaxLineLength = 65534;
    std::string line = io.ReadLine();
    if (line == "body") {
      TMemoryStream body;
      io.ReadToStream(body, 1 << 20, false);
      io.WriteLine("got " + std::to_string(body.Size()));
    } else {
      io.WriteLine("got " + std::to_string(line.size()));
    }
  };
  server.Bindings().push_back({"127.0.0.1", 0});
  server.SetActive(true);
  const int port = server.Bindings()[0].Port;
  double worstMs = 0;
  // Once, so that what a first burst sets up for good (thread caches, the pool's idle
  // threads) is counted in the idle figure.
  for (auto &c : connectAtOnce(port, 64, worstMs))
    EXPECT_EQ("got 1\r\n", roundTrip(c.fd(), "x"));
  ASSERT_TRUE(waitUntil(10s, [&] { return server.ContextCount() == 0; }));
  std::this_thread::sleep_for(1500ms);
  const long idle = residentKiB();
  const long idleMappings = mappings();

  std::vector<net::Socket> held;
  for (int i = 0; i < 1000; i += 100)
    for (auto &c : connectAtOnce(port, 100, worstMs)) {
      ASSERT_TRUE(testsock::sendWithin(c.fd(), "GET /", 5000));
      held.push_back(std::move(c));
    }
  std::vector<net::Socket> busy = connectAtOnce(port, 64, worstMs);
  std::string longLine(60000, 'h');
  std::string body(1 << 20, 'b');
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < busy.size(); ++i)
    senders.emplace_back([&, i] {
      int fd = busy[i].fd();
      if (i % 2) {
        EXPECT_EQ("got 60000\r\n", roundTrip(fd, longLine));
        return;
      }
      ASSERT_TRUE(sendAll(fd, "body\n" + body));
      EXPECT_EQ("got 1048576\r\n", readReply(fd, 30s));
    });
  for (auto &t : senders)
    t.join();
  ASSERT_TRUE(waitUntil(60s, [&] { return server.ContextCount() == held.size() + busy.size(); }));
  const long busiest = residentKiB();
  held.clear();
  busy.clear();
  ASSERT_TRUE(waitUntil(30s, [&] { return server.ContextCount() == 0; }));
  constexpr long kSlackKiB = 16 * 1024;
  EXPECT_TRUE(waitUntil(15s, [&] { return residentKiB() - idle <= kSlackKiB; }))
      << "idle " << idle << " KiB, busiest " << busiest << " KiB, now " << residentKiB() << " KiB";
  // The threads that served the burst and ended have given their stacks back, not only their
  // pages: the parked ones and the allocator's heaps account for a few dozen mappings at most
  // (threads left unjoined after a burst of a thousand made it nearly two hundred).
  EXPECT_TRUE(waitUntil(5s, [&] { return mappings() - idleMappings <= 100; }))
      << "mappings: idle " << idleMappings << ", now " << mappings();
  server.SetActive(false);
#endif
}

#if !defined(_WIN32)
// The steps of the child that stops a server during a look-up; each failure exits with its
// own status after saying what failed.
int stopDuringSilentLookup() {
  auto fail = [](const char *what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return 1;
  };
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("private mounts");
  // The loopback interface of the new namespace starts down.
  net::Socket control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  if (::ioctl(control.fd(), SIOCSIFFLAGS, &lo) != 0)
    return fail("loopback up");
  // A name server that takes every query and answers none.
  net::Socket silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage dnsStorage = testsock::loopbackAddress(53);
  auto &dns = reinterpret_cast<sockaddr_in &>(dnsStorage);
  if (::bind(silent.fd(), reinterpret_cast<sockaddr *>(&dns), sizeof dns) != 0)
    return fail("bind 127.0.0.1:53");
  char conf[] = "/tmp/calvoran-resolv-XXXXXX";
  int confFd = ::mkstemp(conf);
  const char text[] = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  if (confFd < 0 || ::write(confFd, text, sizeof text - 1) != ssize_t(sizeof text - 1))
    return fail("resolver configuration");
  ::close(confFd);
  int mounted = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
  ::unlink(conf);
  if (mounted != 0)
    return fail("bind mount over /etc/resolv.conf");

  TIdTCPServer server;
  server.OnExecute = [](TIdContext &c) {
    c.Connection().IOHandler().ReadLine();
    TIdTCPClient out;
    out.Host = "never-answers.example";
    out.Port = 80;
    out.ConnectToHost();
  };
  server.Bindings().push_back({"127.0.0.1", 0});
  server.SetActive(true);
  net::Socket client = startConnect(server.Bindings()[0].Port);
  pollfd writable{client.fd(), POLLOUT, 0};
  ::poll(&writable, 1, 5000);
  if (::send(client.fd(), "go\n", 3, MSG_NOSIGNAL) != 3)
    return fail("request");
  // The query reaching the name server shows the resolver has started the look-up.
  pollfd query{silent.fd(), POLLIN, 0};
  if (::poll(&query, 1, 10000) != 1) {
    std::fprintf(stderr, "no query reached the name server\n");
    return 2;
  }
  auto start = Clock::now();
  server.SetActive(false);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (took > 3s) {
    std::fprintf(stderr, "the stop took %lld ms\n", static_cast<long long>(took.count()));
    return 3;
  }
  return 0;
}

#endif

TEST(TCPServerPressure, AStopDoesNotWaitForALookUpThatNeverEnds) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a network and mount namespace (a name server that never answers)";
#else
#ifdef TEST_TSAN
  GTEST_SKIP() << "builds with the thread sanitizer resolve names synchronously";
#endif
  // Can this machine make a network and mount namespace? Asked in a child that only makes
  // system calls, as this process may have threads.
  pid_t probe = ::fork();
  if (probe == 0)
    ::_exit(::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                ? 0
                : 1);
  int status = 0;
  ASSERT_EQ(probe, ::waitpid(probe, &status, 0));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "cannot make a network and mount namespace here (needs CAP_SYS_ADMIN)";
  // A fresh process, single-threaded until it starts the server, and with no resolver threads
  // left from earlier tests in the old namespace.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(stopDuringSilentLookup()), testing::ExitedWithCode(0), "");
#endif
}

} // namespace
