#include "net/IdIOHandlerStack.h"

#include "net/IdException.h"
#include "net/IdStream.h"

#include "tests/common/Platform.h"
#include "tests/common/TestSocket.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A handler on one end of a connected pair; the test writes and reads the other end.
struct Pair {
  Pair() {
    auto [ours, theirs] = testsock::socketPair();
    handler.Attach(std::move(ours));
    peer = std::move(theirs);
  }
  void send(std::string_view bytes) { ASSERT_TRUE(testsock::sendWithin(peer.fd(), bytes, 5000)); }
  void closePeer() { peer.reset(); }
  // Everything until the handler's side closes, or nothing more comes for 5 s.
  std::string receiveAll() {
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while (testsock::receiveWithin(peer.fd(), buf, sizeof buf, 5000, n) ==
           testsock::Received::kData)
      out.append(buf, n);
    return out;
  }
  TIdIOHandlerStack handler;
  net::Socket peer;
};

TEST(IOHandlerReadLine, EndingsAndSplitsAtEveryPoint) {
  const std::string input = "GET / HTTP/1.0\r\nbare\n\r\nkeep\r\r\n\n";
  const std::vector<std::string> expected = {"GET / HTTP/1.0", "bare", "", "keep\r", ""};
  for (std::size_t split = 0; split <= input.size(); ++split) {
    SCOPED_TRACE(split);
    Pair p;
    std::thread writer([&] {
      p.send(input.substr(0, split));
      std::this_thread::sleep_for(std::chrono::milliseconds(split % 7 == 0 ? 2 : 0));
      p.send(input.substr(split));
    });
    for (const auto &line : expected)
      EXPECT_EQ(line, p.handler.ReadLine());
    writer.join();
  }
}

TEST(IOHandlerReadLine, MaximumLineLength) {
  struct Case {
    const char *name;
    std::size_t length;
    bool withLF;
    bool fits;
  } cases[] = {
      {"exactly the maximum", 16384, true, true},
      {"CR counts towards the maximum", 16383, true, true},
      {"one byte more", 16385, true, false},
      {"buffered without LF", 20000, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string line(c.length, 'a');
    if (std::string_view(c.name).starts_with("CR"))
      line += '\r';
    std::thread writer([&] { p.send(line + (c.withLF ? "\n" : "")); });
    if (c.fits)
      EXPECT_EQ(std::string(c.length, 'a'), p.handler.ReadLine());
    else
      EXPECT_THROW(p.handler.ReadLine(), EIdReadLnMaxLineLengthExceeded);
    writer.join();
  }
}

TEST(IOHandlerReadLine, CloseBeforeLineEndFails) {
  Pair p;
  p.send("partial");
  p.closePeer();
  EXPECT_THROW(p.handler.ReadLine(), EIdConnClosedGracefully);
}

TEST(IOHandlerCaptureLines, StopsAtEmptyLineAndUnstuffs) {
  Pair p;
  p.send("A: 1\r\n..dots\n.one\r\n\r\nbody");
  std::vector<std::string> lines;
  p.handler.CaptureLines(lines);
  EXPECT_EQ((std::vector<std::string>{"A: 1", ".dots", ".one"}), lines);
  EXPECT_EQ(4u, p.handler.InputBufferSize()); // the body stays buffered
}

TEST(IOHandlerStreams, CountedReadLeavesTheRest) {
  Pair p;
  p.send("0123456789extra");
  TMemoryStream body;
  p.handler.ReadToStream(body, 10, false);
  EXPECT_EQ("0123456789", body.Data());
  std::string rest;
  p.handler.TakeBuffered(rest, 100);
  EXPECT_EQ("extra", rest);
}

TEST(IOHandlerStreams, CountedReadFailsOnEarlyClose) {
  Pair p;
  p.send("short");
  p.closePeer();
  TMemoryStream body;
  EXPECT_THROW(p.handler.ReadToStream(body, 10, false), EIdConnClosedGracefully);
}

TEST(IOHandlerStreams, UntilDisconnectTakesEverything) {
  Pair p;
  std::string big(200000, 'x');
  std::thread writer([&] {
    p.send("first line\n");
    p.send(big);
    p.closePeer();
  });
  EXPECT_EQ("first line", p.handler.ReadLine());
  TMemoryStream body;
  p.handler.ReadToStream(body, -1, true);
  writer.join();
  EXPECT_EQ(big, body.Data());
}

TEST(IOHandlerWrite, LinesStreamAndBytesArriveExactly) {
  Pair p;
  p.handler.WriteLines({"200-a", "200 b"});
  p.handler.WriteLines({});
  p.handler.WriteLine("");
  TMemoryStream body(std::string(70000, 'z'));
  body.SetPosition(body.Size()); // written from the first byte whatever the position
  std::thread writer([&] {
    p.handler.WriteStream(body);
    p.handler.WriteBytes("end");
    p.handler.Close();
  });
  EXPECT_EQ("200-a\r\n200 b\r\n\r\n" + std::string(70000, 'z') + "end", p.receiveAll());
  writer.join();
}

TEST(IOHandlerTunnelOps, ReadAvailableAndIsConnected) {
  Pair p;
  p.handler.ReadTimeout = 100;
  std::string buffer;
  p.handler.ReadAvailable(buffer); // nothing within the time-out is no failure
  EXPECT_EQ("", buffer);
  p.send("abc");
  p.handler.ReadAvailable(buffer);
  EXPECT_EQ("abc", buffer);
  p.send("tail");
  p.closePeer();
  EXPECT_TRUE(p.handler.IsConnected()); // unread bytes keep it connected
  buffer.clear();
  EXPECT_THROW(p.handler.ReadAvailable(buffer), EIdConnClosedGracefully);
}

TEST(IOHandlerInterrupt, WakesABlockedRead) {
  if (testplatform::kWindows)
    GTEST_SKIP() << "WSAPoll does not wake for a shutdown of its own socket; there the stop "
                    "signal, which every server wait also watches, is what wakes";
  Pair p;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.handler.Interrupt();
  });
  EXPECT_THROW(p.handler.ReadLine(), EIdConnClosedGracefully);
  stopper.join();
}

TEST(IOHandlerInterrupt, StopSignalEndsEveryWait) {
  auto stop = std::make_shared<net::StopSignal>();
  net::ScopedStopSignal scope(stop);
  Pair p; // made while the signal is current, as on a connection thread
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop->Signal();
  });
  EXPECT_THROW(p.handler.ReadLine(), EIdStopped);
  stopper.join();
}

// A handler that watches another connection's peer (a proxy's client while its origin is read):
// that peer's reset ends a wait for input at once; its FIN only once the input has then stopped
// for the grace, and input that keeps coming within it is read as ever.
TEST(IOHandlerWatchPeer, AWatchedPeerThatLeavesEndsTheWaitForInput) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr int kGraceMs = 300;
  struct Case {
    const char *name;
    bool reset;                      // else a FIN
    std::vector<std::string> pieces; // sent 100 ms apart after it, then nothing
  } cases[] = {
      {"a reset", true, {}},
      {"a reset with input waiting", true, {"a\n"}},
      {"a FIN", false, {}},
      {"a FIN while input keeps coming", false, {"a\n", "b", "\n", "c\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto [watched, leaving] = testsock::socketPair();
    p.handler.WatchPeer(watched.fd(), kGraceMs);
    if (c.reset) {
      net::resetOnClose(leaving.fd());
      leaving.reset();
    } else {
      net::shutdownSending(leaving.fd());
    }
    std::thread writer([&] {
      for (const std::string &piece : c.pieces) {
        std::this_thread::sleep_for(100ms);
        p.send(piece);
      }
    });
    std::size_t lines = 0;
    Clock::time_point lastInput = Clock::now();
    auto readLines = [&] {
      for (;;) {
        p.handler.ReadLine();
        ++lines;
        lastInput = Clock::now();
      }
    };
    EXPECT_THROW(readLines(), EIdPeerLeft);
    const auto waited = Clock::now() - lastInput;
    writer.join();
    if (c.reset) {
      EXPECT_EQ(0u, lines); // bytes that come after the peer left are not waited for
      // Windows reports some resets as a hang-up, which counts as the FIN.
      EXPECT_LT(waited, testplatform::kWindows ? 2000ms : 200ms);
    } else {
      EXPECT_EQ(c.pieces.empty() ? 0u : 3u, lines);
      EXPECT_GE(waited, std::chrono::milliseconds(kGraceMs - 20));
      EXPECT_LT(waited, 2s);
    }
  }
}

TEST(SpillStream, MovesToAFileBeyondTheThreshold) {
  TIdSpillStream stream(1000);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string chunk(97, static_cast<char>('a' + i % 26));
    stream.Write(chunk);
    expected += chunk;
  }
  EXPECT_TRUE(stream.InFile());
  EXPECT_EQ(static_cast<std::int64_t>(expected.size()), stream.Size());
  EXPECT_EQ(expected, stream.ReadAll());
  EXPECT_THROW(stream.SetSize(-1), EIdException);
}

} // namespace
