/*
 * Tests the line-based command server over real loopback connections made with TestClient: default
 * and copied replies, the built-in Help listing, answers to lines no handler takes, the
 * line-length limit, greetings, connection events and limits, and activation, restart and bind
 * failure. WindowServer's handlers close the connection after their reply. So each test sends a
 * request line last and reads until the server closes, which turns a whole exchange into one
 * string to compare. Handlers are installed only once, on the first activation attempt. Connection
 * and command events run off the test thread, so the tests record them under a mutex and poll with
 * waitUntil.
 */
#include "cmdserver/IdCmdTCPServer.h"

#include "TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Checks done every 5 ms. Returns true as soon as it holds, or false at the first failed check
// once the limit (3 s by default) has passed.
template <class Predicate> bool waitUntil(Predicate done, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A command server set up as the main window sets up its proxy: the four method words as
// plain handlers that answer with their normal reply and close, the window's help and
// unknown-command replies, no greeting. Listens on a loopback port the system chooses.
class WindowServer : public TIdCmdTCPServer {
public:
  // Binding port 0 on loopback lets the system choose a free port. The greeting is cleared, so
  // clients get no greeting line before their first reply.
  WindowServer() {
    Bindings().push_back({"127.0.0.1", 0});
    HelpReply().SetCodeAndText(100, "NO HELP IS AVAILABLE");
    ReplyUnknownCommand().SetCodeAndText(400, "UNKNOW COMMAND");
    Greeting().Clear();
  }
  ~WindowServer() override { Deactivate(); }

  // Reads the port back from the binding, so it is meaningful only once SetActive(true) has bound
  // it.
  int port() { return Bindings()[0].Port; }

  // Counts the calls to InstallCommandHandlers, so tests can check that restarts and failed binds
  // do not install the handlers again.
  std::atomic<int> installs{0};
  // Tests may change or clear this before the first activation. Later changes have no effect,
  // because handlers are installed only once.
  std::vector<std::string> words{"GET", "POST", "HEAD", "CONNECT"};
  // Applied to each handler as it is installed, before any connection thread runs.
  std::function<void(TIdCommandHandler &)> configure;

protected:
  // Disconnect makes every handler close the connection after its reply, so a request line ends
  // each exchange.
  void InstallCommandHandlers() override {
    ++installs;
    for (const std::string &word : words) {
      TIdCommandHandler &handler = CommandHandlers().AddHandler();
      handler.Command = word;
      handler.Disconnect = true;
      if (configure)
        configure(handler);
    }
  }
};

// Commands are listed in case-insensitive alphabetical order, each followed by an empty help line,
// not in the order they were installed. The list includes the "Help" entry that the server adds
// itself, and it ends with a lone dot.
const std::string kHelpListing = "100 NO HELP IS AVAILABLE\r\n"
                                 "CONNECT\r\n"
                                 "\r\n"
                                 "GET\r\n"
                                 "\r\n"
                                 "HEAD\r\n"
                                 "\r\n"
                                 "Help\r\n"
                                 "  Displays commands that the servers supports.\r\n"
                                 "\r\n"
                                 "POST\r\n"
                                 "\r\n"
                                 ".\r\n";

// For each reply, the loop checks that the accessor returns the same object on every call, the
// code and text, the link to the server's ReplyTexts, and that the object is a TIdReplyRFC.
TEST(CmdTCPServer, DefaultRepliesExistFromConstruction) {
  struct Case {
    const char *name;
    // A pointer to the accessor lets one loop check all five replies.
    TIdReply &(TIdCmdTCPServer::*reply)();
    std::string code;
    std::string text;
  };
  const Case cases[] = {
      {"exception", &TIdCmdTCPServer::ExceptionReply, "500", "Unknown Internal Error"},
      {"greeting", &TIdCmdTCPServer::Greeting, "200", "Welcome"},
      {"help", &TIdCmdTCPServer::HelpReply, "100", "Help follows"},
      {"too many connections", &TIdCmdTCPServer::MaxConnectionReply, "300",
       "Too many connections. Try again later."},
      {"unknown command", &TIdCmdTCPServer::ReplyUnknownCommand, "400", "Unknown Command"},
  };
  TIdCmdTCPServer server;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TIdReply &reply = (server.*c.reply)();
    EXPECT_EQ(&reply, &(server.*c.reply)());
    EXPECT_EQ(reply.Code(), c.code);
    EXPECT_EQ(reply.Text(), std::vector<std::string>{c.text});
    EXPECT_EQ(reply.ReplyTexts(), &server.ReplyTexts());
    EXPECT_NE(dynamic_cast<TIdReplyRFC *>(&reply), nullptr);
  }
  // The handler list points at the server's own exception reply, and the listen backlog defaults
  // to SOMAXCONN.
  EXPECT_EQ(server.CommandHandlers().Count(), 0);
  EXPECT_EQ(server.CommandHandlers().ExceptionReply(), &server.ExceptionReply());
  EXPECT_EQ(server.ReplyTexts().Count(), 0);
  EXPECT_EQ(server.ListenQueue, SOMAXCONN);
}

// SetHelpReply copies into the server's existing object. Its address stays the same, the code "
// 101" is stored as "101", and later changes to the given reply do not reach it. SetReplyTexts
// copies its items in the same way.
TEST(CmdTCPServer, SettersCopyAndKeepTheServersObjects) {
  TIdCmdTCPServer server;
  TIdReply &own = server.HelpReply();
  TIdReplyRFC given;
  given.SetCodeAndText(" 101", "given");
  server.SetHelpReply(given);
  EXPECT_EQ(&server.HelpReply(), &own);
  EXPECT_EQ(own.Code(), "101");
  EXPECT_EQ(own.Text(), std::vector<std::string>{"given"});
  given.Text().clear();
  EXPECT_EQ(own.Text(), std::vector<std::string>{"given"});
  EXPECT_EQ(own.ReplyTexts(), &server.ReplyTexts());

  TIdRepliesRFC texts;
  texts.Add().SetCodeAndText("200", "Fine");
  TIdReplies &ownTexts = server.ReplyTexts();
  server.SetReplyTexts(texts);
  ASSERT_EQ(ownTexts.Count(), 1);
  EXPECT_NE(&ownTexts.Items(0), &texts.Items(0));
  EXPECT_EQ(ownTexts.Items(0).Text(), std::vector<std::string>{"Fine"});
}

// Help matches its word case-insensitively, with or without words after it, and the listing leaves
// the connection open. "HELPME" does not match Help, so it gets the unknown-command reply.
TEST(CmdTCPServer, HelpListsTheHandlersAndKeepsTheConnection) {
  WindowServer server;
  server.SetActive(true);
  TestClient client = TestClient::connectTo(server.port());
  for (const char *line : {"HELP\r\n", "help\n", "Help me please\r\n"}) {
    SCOPED_TRACE(line);
    client.send(line);
    EXPECT_EQ(client.read(kHelpListing.size()), kHelpListing);
  }
  client.send("HELPME\r\nGET / HTTP/1.0\r\n");
  // The unknown-command reply has two lines: the configured text after "400-", then the client's
  // line quoted after "400 ".
  EXPECT_EQ(client.readUntilClosed(), "400-UNKNOW COMMAND\r\n400 HELPME\r\n200 Ok\r\n");
}

TEST(CmdTCPServer, AnswersLinesThatNoHandlerTakesAndReadsOn) {
  struct Case {
    const char *name;
    std::string sent;
    std::string answer;
  };
  // A line may hold up to 16384 bytes before its LF, and a CR counts toward the limit. Only a
  // single CR just before the LF is dropped. Lines that are empty after that get no answer.
  const std::string longLine(16384, 'A');
  const Case cases[] = {
      {"unknown method", "OPTIONS * HTTP/1.1\r\n",
       "400-UNKNOW COMMAND\r\n400 OPTIONS * HTTP/1.1\r\n"},
      {"LF alone ends a line", "OPTIONS *\n", "400-UNKNOW COMMAND\r\n400 OPTIONS *\r\n"},
      {"empty lines get no answer", "\r\n\n\r\n", ""},
      {"spaces are a line", "   \r\n", "400-UNKNOW COMMAND\r\n400    \r\n"},
      {"one CR of two stays", "X\r\r\n", "400-UNKNOW COMMAND\r\n400 X\r\r\n"},
      {"CR inside stays", "A\rB\r\n", "400-UNKNOW COMMAND\r\n400 A\rB\r\n"},
      {"16384 bytes before LF", longLine + "\n", "400-UNKNOW COMMAND\r\n400 " + longLine + "\r\n"},
      {"the CR counts", longLine.substr(1) + "\r\n",
       "400-UNKNOW COMMAND\r\n400 " + longLine.substr(1) + "\r\n"},
  };
  WindowServer server;
  server.SetActive(true);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection is needed for each case, because each case's final GET closes the
    // connection.
    TestClient client = TestClient::connectTo(server.port());
    // The request line after it is served only if the connection stayed open.
    client.send(c.sent + "GET http://example.com/ HTTP/1.0\r\n");
    EXPECT_EQ(client.readUntilClosed(), c.answer + "200 Ok\r\n");
  }
}

// A line over the limit, including 40000 bytes with no LF at all, closes the connection with no
// reply, and the request line after it is never served.
TEST(CmdTCPServer, OverlongLineClosesWithNothingWritten) {
  struct Case {
    const char *name;
    std::string sent;
  };
  const Case cases[] = {
      {"16385 bytes before LF", std::string(16385, 'A') + "\nGET / HTTP/1.0\r\n"},
      {"16384 bytes and a CR", std::string(16384, 'A') + "\r\nGET / HTTP/1.0\r\n"},
      {"no LF at all", std::string(40000, 'A')},
  };
  WindowServer server;
  server.SetActive(true);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client = TestClient::connectTo(server.port());
    client.send(c.sent);
    EXPECT_EQ(client.readUntilClosed(), "");
  }
}

TEST(CmdTCPServer, ConnectAndDisconnectEventsCarryThePeer) {
  WindowServer server;
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](const char *what) {
    return [&, what](TIdContext &context) {
      std::lock_guard lock(mutex);
      // The peer's port on the server's side is the client's local port, which gives the expected
      // string.
      events.push_back(what + std::to_string(context.Binding().PeerPort));
    };
  };
  server.OnConnect = record("connect ");
  server.OnDisconnect = record("disconnect ");
  server.SetActive(true);

  TestClient client = TestClient::connectTo(server.port());
  const std::string port = std::to_string(client.localPort());
  // Waits for the connect event before sending, so the two events can only be recorded in order.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return !events.empty();
  }));
  client.send("GET / HTTP/1.0\r\n");
  EXPECT_EQ(client.readUntilClosed(), "200 Ok\r\n") << "no greeting comes first";
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return events.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, (std::vector<std::string>{"connect " + port, "disconnect " + port}));
}

// After a half-close with no data sent, the server writes nothing, closes, and fires OnDisconnect
// once.
TEST(CmdTCPServer, ClientThatClosesAtOnceGetsNothing) {
  WindowServer server;
  std::atomic<int> disconnects{0};
  server.OnDisconnect = [&](TIdContext &) { ++disconnects; };
  server.SetActive(true);
  TestClient client = TestClient::connectTo(server.port());
  client.shutdownWrite();
  EXPECT_EQ(client.readUntilClosed(), "");
  EXPECT_TRUE(waitUntil([&] { return disconnects == 1; }));
}

// The greeting is written on connect if it has a code or text. Code 200 with no text comes out as
// "200 Ok". A newline splits the text into dash-continued lines, and an empty code writes the bare
// text.
TEST(CmdTCPServer, GreetingIsWrittenWhenItExists) {
  struct Case {
    const char *name;
    std::function<void(TIdReply &)> set;
    std::string greeting;
  };
  const Case cases[] = {
      {"default", [](TIdReply &) {}, "200 Welcome\r\n"},
      {"text from the reply texts", [](TIdReply &g) { g.Text().clear(); }, "200 Ok\r\n"},
      {"other code", [](TIdReply &g) { g.SetCodeAndText("220", "Hello\nthere"); },
       "220-Hello\r\n220 there\r\n"},
      {"text without code", [](TIdReply &g) { g.SetCodeAndText("", "[Calvoran] Hello!"); },
       "[Calvoran] Hello!\r\n"},
      {"cleared", [](TIdReply &g) { g.Clear(); }, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WindowServer server;
    // The greeting is set here because WindowServer's constructor clears it.
    server.Greeting().SetCodeAndText("200", "Welcome");
    c.set(server.Greeting());
    const std::vector<std::string> before = server.Greeting().Text();
    server.SetActive(true);
    TestClient client = TestClient::connectTo(server.port());
    client.send("GET / HTTP/1.0\r\n");
    EXPECT_EQ(client.readUntilClosed(), c.greeting + "200 Ok\r\n");
    // Writing a greeting that takes its text from the code must not store that text in the
    // server's Greeting.
    EXPECT_EQ(server.Greeting().Text(), before) << "the shared greeting is not filled";
  }
}

// One connection is idle and the other is partway through a line. Deactivating must end both
// within five seconds, firing OnDisconnect for each and giving neither client a reply.
TEST(CmdTCPServer, DeactivationEndsIdleConnectionsPromptly) {
  WindowServer server;
  std::atomic<int> disconnects{0};
  server.OnDisconnect = [&](TIdContext &) { ++disconnects; };
  server.SetActive(true);
  TestClient first = TestClient::connectTo(server.port());
  TestClient second = TestClient::connectTo(server.port());
  second.send("GET /"); // a partial line: its thread waits in the middle of a read
  // Waiting until both connections are accepted makes sure deactivation has two live connections
  // to end.
  ASSERT_TRUE(waitUntil([&] { return server.ContextCount() == 2; }));

  // Deactivation runs on another thread, so a hang fails the test instead of blocking it.
  auto stopped = std::async(std::launch::async, [&] { server.SetActive(false); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(disconnects, 2);
  EXPECT_EQ(first.readUntilClosed(), "");
  EXPECT_EQ(second.readUntilClosed(), "");
}

TEST(CmdTCPServer, HandlersAreInstalledOnceAcrossRestarts) {
  WindowServer server;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    server.SetActive(true);
    TestClient client = TestClient::connectTo(server.port());
    client.send("help\r\nGET / HTTP/1.0\r\n");
    EXPECT_EQ(client.readUntilClosed(), kHelpListing + "200 Ok\r\n");
    server.SetActive(false);
    // A handler added after the first activation is served but not listed.
    if (round == 0)
      server.CommandHandlers().AddHandler().Command = "LATE";
  }
  // Six handlers: the four words, the Help handler the server added at index 4, and LATE. LATE is
  // missing from the listing compared above.
  EXPECT_EQ(server.installs, 1);
  ASSERT_EQ(server.CommandHandlers().Count(), 6);
  EXPECT_EQ(server.CommandHandlers()[4].Command, "Help");
}

// A help reply with no code means the server adds no Help handler, so "Help" is answered as an
// unknown command.
TEST(CmdTCPServer, HelpReplyWithoutCodeMeansNoHelpCommand) {
  WindowServer server;
  server.HelpReply().Clear();
  server.SetActive(true);
  TestClient client = TestClient::connectTo(server.port());
  client.send("Help\r\nGET / HTTP/1.0\r\n");
  EXPECT_EQ(client.readUntilClosed(), "400-UNKNOW COMMAND\r\n400 Help\r\n200 Ok\r\n");
  EXPECT_EQ(server.CommandHandlers().Count(), 4);
}

// With no handlers and no OnExecute, activation throws and leaves the server inactive. After that,
// OnExecute reads the connection directly, so "Help" is echoed back and not dispatched. The
// install count stays at 1 from the failed attempt.
TEST(CmdTCPServer, WithoutHandlersOnExecuteIsRequired) {
  WindowServer server;
  server.words.clear();
  server.HelpReply().Clear();
  try {
    server.SetActive(true);
    FAIL() << "activated without handlers and OnExecute";
  } catch (const EIdTCPNoOnExecute &e) {
    EXPECT_STREQ(e.what(), "You must have an OnExecute event.");
  }
  EXPECT_FALSE(server.Active());

  server.OnExecute = [](TIdContext &context) {
    auto &io = context.Connection().IOHandler();
    io.WriteLine("raw " + io.ReadLine());
  };
  server.SetActive(true);
  TestClient client = TestClient::connectTo(server.port());
  client.send("Help\r\n");
  EXPECT_EQ(client.read(10), "raw Help\r\n");
  EXPECT_EQ(server.installs, 1);
}

// The failed bind leaves the server inactive but already holding its five handlers. A retry on
// port 0 does not install them again.
TEST(CmdTCPServer, BindFailureLeavesTheServerInactive) {
  WindowServer holder;
  holder.SetActive(true);
  WindowServer server;
  server.Bindings()[0].Port = holder.port();
  try {
    server.SetActive(true);
    FAIL() << "bound a port in use";
  } catch (const EIdCouldNotBindSocket &e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.installs, 1) << "the handlers stay installed";
  EXPECT_EQ(server.CommandHandlers().Count(), 5);

  server.Bindings()[0].Port = 0;
  server.SetActive(true);
  EXPECT_EQ(server.CommandHandlers().Count(), 5);
  EXPECT_EQ(server.installs, 1);
}

// The before event gets the line by reference, and dispatch uses the rewritten line. The after
// event follows each dispatch, including one that found no handler.
TEST(CmdTCPServer, CommandEventsSurroundEachDispatch) {
  WindowServer server;
  std::mutex mutex;
  std::vector<std::string> events;
  server.OnBeforeCommandHandler = [&](TIdCmdTCPServer &sender, std::string &line, TIdContext &) {
    EXPECT_EQ(&sender, &server);
    std::lock_guard lock(mutex);
    events.push_back("before " + line);
    if (line == "fetch")
      line = "PUT /changed";
  };
  server.OnAfterCommandHandler = [&](TIdCmdTCPServer &sender, TIdContext &) {
    EXPECT_EQ(&sender, &server);
    std::lock_guard lock(mutex);
    events.push_back("after");
  };
  server.SetActive(true);
  TestClient client = TestClient::connectTo(server.port());
  client.send("fetch\r\nGET / HTTP/1.0\r\n");
  EXPECT_EQ(client.readUntilClosed(), "400-UNKNOW COMMAND\r\n400 PUT /changed\r\n200 Ok\r\n")
      << "the unknown-command reply quotes the changed line";
  // The after event runs once the handler has closed the connection.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return events.size() == 4;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(events,
            (std::vector<std::string>{"before fetch", "after", "before GET / HTTP/1.0", "after"}));
}

// FAIL keeps the connection open and throws, so the server answers with 500 and the exception's
// text. TAKE clears ReplyPending and writes its own bytes before throwing, so no 500 follows. The
// connection then ends, and the second FAIL gets no answer.
TEST(CmdTCPServer, FailingHandlerAnswersOrEndsTheConnection) {
  WindowServer server;
  server.words = {"FAIL", "TAKE"};
  server.configure = [](TIdCommandHandler &handler) {
    if (handler.Command == "FAIL") {
      handler.Disconnect = false;
      handler.OnCommand = [](TIdCommand &) { throw EIdException("broken"); };
      return;
    }
    handler.OnCommand = [](TIdCommand &cmd) {
      cmd.ReplyPending = false;
      cmd.ClientContext->Connection().IOHandler().WriteBytes("HTTP/1.0 200 OK\r\n\r\n");
      throw EIdException("origin gone");
    };
  };
  server.SetActive(true);
  TestClient client = TestClient::connectTo(server.port());
  client.send("FAIL\r\nTAKE\r\nFAIL\r\n");
  EXPECT_EQ(client.readUntilClosed(), "500 broken\r\nHTTP/1.0 200 OK\r\n\r\n");
}

// The first connection is counted before the second one connects. The second gets the
// too-many-connections reply and is closed, while the first is still served.
TEST(CmdTCPServer, RefusedClientGetsTheTooManyConnectionsReply) {
  WindowServer server;
  server.MaxConnections = 1;
  server.SetActive(true);
  TestClient first = TestClient::connectTo(server.port());
  ASSERT_TRUE(waitUntil([&] { return server.ContextCount() == 1; }));
  TestClient second = TestClient::connectTo(server.port());
  EXPECT_EQ(second.readUntilClosed(), "300 Too many connections. Try again later.\r\n");
  first.send("GET / HTTP/1.0\r\n");
  EXPECT_EQ(first.readUntilClosed(), "200 Ok\r\n");
}

} // namespace
