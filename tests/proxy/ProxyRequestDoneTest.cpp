// What the proxy tells of each request as it ends (OnRequestDone): the status the client got,
// the bytes that passed each way, and how the request ended, for requests that end well and
// for each way one can end early.
#include "ProxyFixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace proxytest {
namespace {

using End = TIdRequestDone::TEnd;

// A record as told, its texts copied (they are valid during the event only).
struct Told {
  std::string method, url, reason;
  int status = 0;
  std::int64_t body = 0, sent = 0, fromOrigin = 0, fromClient = 0;
  bool tunnelled = false;
  End end = End::Complete;
};

// The proxy with its records: waitTold() gives the first, once it is there.
class Reporting {
public:
  explicit Reporting(const char *allow = nullptr)
      : proxy({}, [this, allow](TIdHTTPProxyServer &server) {
          if (allow)
            server.SetAllowedClients(TAccessList::Parse(allow));
          server.OnRequestDone = [this](TIdContext &, const TIdRequestDone &r) {
            std::lock_guard lock(mutex_);
            told_.push_back({std::string(r.Method), std::string(r.URL), std::string(r.Reason),
                             r.Status, r.BodyBytes, r.BytesSent, r.Traffic.fromOrigin,
                             r.Traffic.fromClient, r.Tunnelled, r.End});
            changed_.notify_all();
          };
        }) {}

  std::optional<Told> waitTold() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kLimit, [&] { return !told_.empty(); }))
      return std::nullopt;
    return told_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return told_.size();
  }

  Proxy proxy;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Told> told_;
};

// The client sends `request` and then, as its case says, reads to the end, leaves at once, or
// resets its connection once the answer has begun.
enum class Client { ReadsAll, Leaves, ResetsAfterHead };

TEST(ProxyRequestDone, EachRequestIsToldOnceWithWhatPassedAndHowItEnded) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string head10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  // Sends a head promising 64 MiB, then pieces of it until the proxy stops taking them.
  auto endless = [](Peer &p) {
    if (!p.readUntil("\r\n\r\n"))
      return;
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n");
    const std::string piece(65536, 'x');
    for (int i = 0; i < 1024 && p.send(piece); ++i) {
    }
  };
  struct Case {
    const char *name;
    Origin::Script origin;
    std::string request; // "{origin}" stands for the origin's host:port
    Client client;
    Told told; // method, url and reason are not compared when empty
  } cases[] = {
      {"a GET",
       respond(ok, 0, false),
       "GET http://{origin}/a?q HTTP/1.1\r\n\r\n",
       Client::ReadsAll,
       {"GET", "http://{origin}/a?q", "", 200, 5, -1}},
      {"a PUT with its body",
       respond(ok, 3000, false),
       "PUT http://{origin}/f HTTP/1.1\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'b'),
       Client::ReadsAll,
       {"PUT", "", "", 200, 5, 3000}},
      {"a chunked body, framing included",
       respond("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
               false),
       "GET http://{origin}/ HTTP/1.1\r\n\r\n",
       Client::ReadsAll,
       {"", "", "", 200, 15, -1}},
      {"the proxy's own answer",
       {},
       "GET /relative HTTP/1.1\r\n\r\n",
       Client::ReadsAll,
       {"GET", "/relative",
        "Calvoran needs an absolute URL such as http://host/path in the request line.", 400, 0,
        -1}},
      {"an origin that resets inside the body",
       resetAfter(head10 + "12345"),
       "GET http://{origin}/ HTTP/1.1\r\n\r\n",
       Client::ReadsAll,
       {"", "", "", 200, 5, -1, 0, 0, false, End::OriginFailed}},
      {"an origin that closes inside the body",
       respond(head10 + "12345", 0, false),
       "GET http://{origin}/ HTTP/1.1\r\n\r\n",
       Client::ReadsAll,
       {"", "", "", 200, 5, -1, 0, 0, false, End::OriginFailed}},
      {"a client that leaves before the answer",
       [](Peer &p) {
         p.readUntil("\r\n\r\n");
         p.readToClose();
       },
       "GET http://{origin}/ HTTP/1.1\r\n\r\n",
       Client::Leaves,
       {"", "", "", 0, 0, -1, 0, 0, false, End::ClientLeft}},
      {"a client that resets inside the body",
       endless,
       "GET http://{origin}/ HTTP/1.1\r\n\r\n",
       Client::ResetsAfterHead,
       {"", "", "", 200, -1, -1, 0, 0, false, End::ClientLeft}},
      {"a tunnel whose origin resets",
       [](Peer &p) {
         p.readUntil("ping!");
         p.send("pong");
         net::resetOnClose(p.fd());
         p.close();
       },
       "CONNECT {origin} HTTP/1.1\r\n\r\nping!",
       Client::ReadsAll,
       {"CONNECT", "{origin}", "", 200, 0, -1, 4, 5, true, End::OriginFailed}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin(c.origin);
    Reporting reporting;
    Peer client = reporting.proxy.connect();
    ASSERT_TRUE(client.send(substitute(c.request, "{origin}", origin.address())));
    if (c.client == Client::ReadsAll) {
      EXPECT_TRUE(client.readToClose());
    } else if (c.client == Client::Leaves) {
      ASSERT_TRUE(origin.waitAccepted());
      client.close();
    } else {
      // A byte of the body too, so some of it has passed when the client resets.
      EXPECT_TRUE(client.readUntil("\r\n\r\n"));
      EXPECT_TRUE(client.readCount(client.received.find("\r\n\r\n") + 5));
      net::resetOnClose(client.fd());
      client.close();
    }
    const std::optional<Told> told = reporting.waitTold();
    ASSERT_TRUE(told);
    const Told &want = c.told;
    if (!want.method.empty()) {
      EXPECT_EQ(told->method, want.method);
    }
    if (!want.url.empty()) {
      EXPECT_EQ(told->url, substitute(want.url, "{origin}", origin.address()));
    }
    EXPECT_EQ(told->reason, want.reason);
    EXPECT_EQ(told->status, want.status);
    if (want.body >= 0) // -1: some, not known in advance
      EXPECT_EQ(told->body, want.body);
    else
      EXPECT_GT(told->body, 0);
    EXPECT_EQ(told->sent, want.sent);
    EXPECT_EQ(told->tunnelled, want.tunnelled);
    EXPECT_EQ(told->fromOrigin, want.fromOrigin);
    EXPECT_EQ(told->fromClient, want.fromClient);
    EXPECT_EQ(static_cast<int>(told->end), static_cast<int>(want.end));
    client.close();
    reporting.proxy.server.SetActive(false);
    EXPECT_EQ(reporting.count(), 1u);
  }
}

// A stop ends a tunnel with what it had passed; a refused client is told nothing.
TEST(ProxyRequestDone, AStopEndsATunnelAndARefusedClientIsNotTold) {
  Origin origin([](Peer &p) {
    p.readUntil("up");
    p.send("down!");
    p.readToClose();
  });
  Reporting reporting;
  Peer client = reporting.proxy.connect();
  ASSERT_TRUE(client.send("CONNECT " + origin.address() + " HTTP/1.1\r\n\r\nup"));
  ASSERT_TRUE(client.readUntil("down!"));
  reporting.proxy.server.SetActive(false);
  std::optional<Told> told = reporting.waitTold();
  ASSERT_TRUE(told);
  EXPECT_EQ(static_cast<int>(told->end), static_cast<int>(End::Stopped));
  EXPECT_EQ(told->fromOrigin, 5);
  EXPECT_EQ(told->fromClient, 2);

  Reporting refusing("192.0.2.1");
  Peer outsider = refusing.proxy.connect();
  outsider.send("GET http://" + origin.address() + "/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(outsider.readToClose());
  EXPECT_NE(outsider.received.find(" 403 "), std::string::npos);
  refusing.proxy.server.SetActive(false);
  EXPECT_EQ(refusing.count(), 0u);
}

} // namespace
} // namespace proxytest
