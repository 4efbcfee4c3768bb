// The wait over several sockets: what each state of a peer reports for what is wanted, and that
// a state nobody waits for neither ends the wait early nor keeps it busy.
#include "net/Poll.h"

#include "net/Platform.h"
#include "tests/common/Platform.h"
#include "tests/common/TestSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PollSockets, ReportsWhatIsWantedForEachStateOfThePeer) {
  enum Peer { kIdle, kSent, kSentAndClosed, kClosed, kReset };
  const struct {
    const char *name;
    Peer peer;
    short want;
    short expected; // 0: the wait times out
  } cases[] = {
      {"idle, readable wanted", kIdle, net::kReadable, 0},
      {"idle, room wanted", kIdle, net::kWritable, net::kWritable},
      {"bytes, readable wanted", kSent, net::kReadable, net::kReadable},
      {"bytes, only the close wanted", kSent, net::kPeerClosed, 0},
      {"closed, the close wanted", kClosed, net::kPeerClosed, net::kPeerClosed},
      {"closed, readable wanted", kClosed, net::kReadable, net::kReadable},
      {"closed, nothing wanted", kClosed, 0, 0},
      {"reset, nothing wanted", kReset, 0, net::kFailed},
      // Windows sees a FIN behind unread bytes only once they are read.
      {"bytes then closed, only the close wanted", kSentAndClosed, net::kPeerClosed,
       testplatform::kWindows ? short(0) : short(net::kPeerClosed)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = testsock::socketPair();
    if (c.peer == kSent || c.peer == kSentAndClosed) {
      ASSERT_TRUE(testsock::sendWithin(theirs.fd(), "bytes", 1000));
    }
    if (c.peer == kSentAndClosed || c.peer == kClosed)
      net::shutdownSending(theirs.fd());
    if (c.peer == kReset) {
      net::resetOnClose(theirs.fd());
      theirs.reset();
    }
    std::this_thread::sleep_for(50ms); // what the peer did has arrived
    net::PollEntry entry{ours.fd(), c.want, 0};
    constexpr int kTimeoutMs = 300;
    auto start = Clock::now();
    int ready = net::pollSockets(&entry, 1, kTimeoutMs, nullptr);
    auto took = Clock::now() - start;
    EXPECT_EQ(c.expected != 0 ? 1 : 0, ready);
    EXPECT_EQ(c.expected, entry.got & (c.want | net::kFailed));
    if (c.expected == 0) { // timed out in full, not ended early by a state nobody asked for
      EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs - 20));
    } else {
      EXPECT_LT(took, 200ms);
    }
  }
}

TEST(PollSockets, TheStopSignalEndsTheWait) {
  auto [ours, theirs] = testsock::socketPair();
  net::StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.Signal();
  });
  net::PollEntry entry{ours.fd(), net::kReadable, 0};
  auto start = Clock::now();
  EXPECT_THROW(net::pollSockets(&entry, 1, 5000, &stop), EIdStopped);
  EXPECT_LT(Clock::now() - start, 2s);
  stopper.join();
  EXPECT_THROW(net::pollSockets(&entry, 1, 5000, &stop), EIdStopped); // and stays signalled
}

} // namespace
