/*
 * Tests how a command handler matches a line, splits its parameters, picks a reply and handles
 * failures, and how the handler collection dispatches a line through its hooks. The Handlers
 * fixture builds shared reply texts, a server exception reply and a handler collection bound to
 * both, plus the server context and client end of one connected socket pair. Each test adds
 * handlers, calls MatchLine or DispatchLine, and checks what OnCommand saw or what bytes the
 * client reads. The server side must be closed before readUntilClosed, or the read waits out its
 * limit and yields no value.
 */
#include "cmdserver/IdCommandHandlers.h"

#include "TestClient.h"
#include "cmdserver/IdReplyRFC.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Params = std::vector<std::pair<std::string, int>>;

// Flattens a parameter list into (text, position) pairs so a whole result can be compared with one
// EXPECT_EQ.
Params paramsOf(const TIdParamList &list) {
  Params out;
  for (int i = 0; i < list.Count(); ++i)
    out.emplace_back(list[i], list.Position(i));
  return out;
}

// A handler collection as the command server sets it up, with one connection to serve.
struct Handlers {
  // The server exception reply gets code 500, so failures the handler does not answer itself go
  // out as 500 lines. The context is the server end of the pair and the peer is the client end.
  Handlers() {
    serverException.SetCodeAndText("500", "Unknown Internal Error");
    auto [c, p] = TestClient::pair();
    context = std::move(c);
    peer = std::make_unique<TestClient>(std::move(p));
  }

  // Declared before the two replies and the collection, which take its address during their own
  // initialisation.
  TIdRepliesRFC texts;
  TIdReplyRFC serverException{nullptr, &texts};
  TIdCommandHandlers handlers{nullptr, {}, &texts, &serverException};
  std::unique_ptr<TIdContext> context;
  std::unique_ptr<TestClient> peer;
};

// What the last OnCommand call received, copied out so it can be checked after MatchLine returns.
struct Seen {
  int calls = 0;
  std::string lineText;
  std::string paramText;
  Params params;
};

// Handler names are numbered by their order of addition from 0, and DisplayName shows the name
// only until a command is set. The normal reply starts as 200 with no text, bound to the
// collection's reply texts, and the exception reply has no code. Items past the last index throws.
TEST(CommandHandler, NewHandlerDefaults) {
  Handlers h;
  TIdCommandHandler &first = h.handlers.AddHandler();
  TIdCommandHandler &second = h.handlers.AddHandler();
  EXPECT_EQ(first.Name, "TIdCommandHandler0");
  EXPECT_EQ(second.Name, "TIdCommandHandler1");
  EXPECT_EQ(second.DisplayName(), "TIdCommandHandler1");
  second.Command = "GET";
  EXPECT_EQ(second.DisplayName(), "GET");
  EXPECT_EQ(first.CmdDelimiter, ' ');
  EXPECT_EQ(first.ParamDelimiter, ' ');
  EXPECT_TRUE(first.ParseParams && first.Enabled && first.HelpVisible);
  EXPECT_FALSE(first.Disconnect);
  EXPECT_EQ(first.NormalReply().Code(), "200");
  EXPECT_TRUE(first.NormalReply().Text().empty());
  EXPECT_EQ(first.NormalReply().ReplyTexts(), &h.texts);
  EXPECT_EQ(first.ExceptionReply().Code(), "");
  EXPECT_NE(dynamic_cast<TIdReplyRFC *>(&first.ExceptionReply()), nullptr);
  EXPECT_EQ(h.handlers.Count(), 2);
  EXPECT_THROW(h.handlers.Items(2), EListError);
}

// Positions are 1-based offsets into ParamText, not into the line: in "two spaces" ParamText is "
// /x", so "/x" sits at index 1 and is reported as 2. The table shows that the command word matches
// without regard to case. Only one delimiter after the word is removed, and a '\0' CmdDelimiter
// lets the word match as a plain prefix.
TEST(CommandHandler, MatchesCommandWordAndSplitsParameters) {
  struct Case {
    const char *name;
    std::string command;
    char cmdDelimiter;
    char paramDelimiter;
    bool parseParams;
    std::string line;
    bool accepted;
    std::string paramText;
    Params params;
  };
  const std::string url = "http://example.com/a?b=c";
  const Case cases[] = {
      {"request line",
       "GET",
       ' ',
       ' ',
       true,
       "GET " + url + " HTTP/1.1",
       true,
       url + " HTTP/1.1",
       {{url, 1}, {"HTTP/1.1", static_cast<int>(url.size()) + 2}}},
      {"lower case method",
       "GET",
       ' ',
       ' ',
       true,
       "get / HTTP/1.0",
       true,
       "/ HTTP/1.0",
       {{"/", 1}, {"HTTP/1.0", 3}}},
      {"word alone", "GET", ' ', ' ', true, "GET", true, "", {}},
      {"word and a space", "GET", ' ', ' ', true, "GET ", true, "", {}},
      {"two spaces", "GET", ' ', ' ', true, "GET  /x", true, " /x", {{"/x", 2}}},
      {"tabs stay in parameters",
       "GET",
       ' ',
       ' ',
       true,
       "GET a\tb  c ",
       true,
       "a\tb  c ",
       {{"a\tb", 1}, {"c", 6}}},
      {"quotes mean nothing",
       "GET",
       ' ',
       ' ',
       true,
       "GET \"a b\" c",
       true,
       "\"a b\" c",
       {{"\"a", 1}, {"b\"", 4}, {"c", 7}}},
      {"longer word", "GET", ' ', ' ', true, "GETX /x", false, "", {}},
      {"tab after word", "GET", ' ', ' ', true, "GET\t/x", false, "", {}},
      {"shorter word", "GET", ' ', ' ', true, "GE", false, "", {}},
      {"word elsewhere", "GET", ' ', ' ', true, " GET /x", false, "", {}},
      {"no parsing", "GET", ' ', ' ', false, "GET a b", true, "a b", {}},
      {"no delimiter needed",
       "GET",
       '\0',
       ' ',
       true,
       "GETX /x",
       true,
       "X /x",
       {{"X", 1}, {"/x", 3}}},
      {"no delimiter, word alone", "get", '\0', ' ', true, "GET", true, "", {}},
      {"no delimiter, too short", "GET", '\0', ' ', true, "GE", false, "", {}},
      {"other delimiter",
       "SET",
       ' ',
       ',',
       true,
       "SET   a , b,,c ,  , ",
       true,
       "  a , b,,c ,  , ",
       {{"a", 3}, {"b", 6}, {"c", 10}, {"", 13}}},
      {"other delimiter, blanks only", "SET", ' ', ',', true, "SET  \t ", true, " \t ", {}},
      {"other delimiter, one piece",
       "SET",
       ' ',
       ',',
       true,
       "SET  x y ",
       true,
       " x y ",
       {{"x y", 2}}},
      {"delimiter after word", "SET", ':', ' ', true, "set:a b", true, "a b", {{"a", 1}, {"b", 3}}},
  };
  // Each case gets a fresh collection and connection, so no handler or written byte carries over
  // into the next case.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Handlers h;
    TIdCommandHandler &handler = h.handlers.AddHandler();
    handler.Command = c.command;
    handler.CmdDelimiter = c.cmdDelimiter;
    handler.ParamDelimiter = c.paramDelimiter;
    handler.ParseParams = c.parseParams;
    Seen seen;
    handler.OnCommand = [&](TIdCommand &cmd) {
      ++seen.calls;
      seen.lineText = cmd.LineText;
      seen.paramText = cmd.ParamText;
      seen.params = paramsOf(cmd.ParamList);
      EXPECT_EQ(cmd.ClientContext, h.context.get());
      EXPECT_EQ(&cmd.Handler(), &handler);
      // With ReplyPending cleared the handler writes no reply, so nothing is left unread on the
      // connection.
      cmd.ReplyPending = false;
    };
    EXPECT_EQ(handler.MatchLine(c.line, *h.context), c.accepted);
    EXPECT_EQ(seen.calls, c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(seen.lineText, c.line);
      EXPECT_EQ(seen.paramText, c.paramText);
      EXPECT_EQ(seen.params, c.params);
    }
  }
}

// Indexing outside the list throws on either side, including -1, for both the text and the
// position.
TEST(CommandHandler, ParamListIndexOutsideIsAnError) {
  TIdParamList list;
  list.Add("a", 1);
  EXPECT_EQ(list[0], "a");
  EXPECT_THROW(list[1], EListError);
  EXPECT_THROW(list[-1], EListError);
  EXPECT_THROW(list.Position(1), EListError);
}

// Both handlers accept GET; only the first enabled one in order of addition serves a line, and a
// line no handler accepts makes DispatchLine return false.
TEST(CommandHandlers, FirstEnabledHandlerInOrderServes) {
  Handlers h;
  std::vector<std::string> served;
  auto add = [&](const std::string &name) -> TIdCommandHandler & {
    TIdCommandHandler &handler = h.handlers.AddHandler();
    handler.Command = "GET";
    handler.OnCommand = [&served, name](TIdCommand &cmd) {
      served.push_back(name);
      cmd.ReplyPending = false;
    };
    return handler;
  };
  TIdCommandHandler &first = add("first");
  add("second");
  // A modifiable string, because DispatchLine takes the line by reference and a hook may rewrite
  // it.
  std::string line = "GET /";
  EXPECT_TRUE(h.handlers.DispatchLine(*h.context, line));
  first.Enabled = false;
  EXPECT_TRUE(h.handlers.DispatchLine(*h.context, line));
  std::string other = "PUT /";
  EXPECT_FALSE(h.handlers.DispatchLine(*h.context, other));
  EXPECT_EQ(served, (std::vector<std::string>{"first", "second"}));
}

// The before hook runs ahead of matching and can replace the line the handlers see. The after hook
// runs even when the command throws or no handler matches.
TEST(CommandHandlers, HooksSurroundDispatchAndMayChangeTheLine) {
  Handlers h;
  std::vector<std::string> events;
  TIdCommandHandler &handler = h.handlers.AddHandler();
  handler.Command = "GET";
  handler.OnCommand = [&](TIdCommand &cmd) {
    events.push_back("command " + cmd.LineText);
    cmd.ReplyPending = false;
    if (cmd.ParamText == "fail")
      throw EIdException("failed");
  };
  h.handlers.BeforeDispatchHook = [&](TIdCommandHandlers &sender, std::string &line,
                                      TIdContext &context) {
    EXPECT_EQ(&sender, &h.handlers);
    EXPECT_EQ(&context, h.context.get());
    events.push_back("before " + line);
    // Rewriting "fetch" here is why the GET handler serves a line that did not start with GET.
    if (line == "fetch")
      line = "GET /x";
    // Added during dispatch: not offered this line.
    if (line == "late")
      sender.AddHandler().Command = "late";
  };
  h.handlers.AfterDispatchHook = [&](TIdCommandHandlers &, TIdContext &) {
    events.push_back("after");
  };

  std::string line = "fetch";
  EXPECT_TRUE(h.handlers.DispatchLine(*h.context, line));
  EXPECT_EQ(line, "GET /x") << "the caller sees the changed line";
  std::string failing = "GET fail";
  // The command's exception leaves DispatchLine, but the event list shows the after hook still ran
  // first.
  EXPECT_THROW(h.handlers.DispatchLine(*h.context, failing), EIdException);
  std::string late = "late";
  EXPECT_FALSE(h.handlers.DispatchLine(*h.context, late));
  // Two handlers: the one added in the hook stays in the collection after the dispatch that
  // created it.
  EXPECT_EQ(h.handlers.Count(), 2);
  EXPECT_EQ(events,
            (std::vector<std::string>{"before fetch", "command GET /x", "after", "before GET fail",
                                      "command GET fail", "after", "before late", "after"}));
}

// What a handler's OnCommand does, and what the client receives.
TEST(CommandHandler, RunLineRepliesAndExceptions) {
  // Classifies what leaves MatchLine: nothing, an EIdException, or any other std::exception.
  enum class Escapes { nothing, ours, foreign };
  struct Case {
    const char *name;
    std::function<void(TIdCommandHandler &)> setup;
    TIdCommandEvent onCommand;
    std::string bytes;
    bool closed;
    Escapes escapes;
  };
  // A case whose setup or onCommand is nullptr leaves the handler at its defaults. A thrown
  // EIdException's message becomes the text of the exception reply, with the code of the handler's
  // own exception reply if it has one, else the server's 500.
  const Case cases[] = {
      {"normal reply filled from its class", [](TIdCommandHandler &h) { h.Disconnect = true; },
       nullptr, "200 Ok\r\n", true, Escapes::nothing},
      {"reply set by the command", nullptr,
       [](TIdCommand &c) { c.CommandReply().SetCodeAndText(250, "done\nreally"); },
       "250-done\r\n250 really\r\n", false, Escapes::nothing},
      {"code changed, text from the reply texts", nullptr,
       [](TIdCommand &c) { c.CommandReply().SetCode("421"); }, "421 Permanent Error\r\n", false,
       Escapes::nothing},
      {"reply emptied falls back to the normal reply", nullptr,
       [](TIdCommand &c) { c.CommandReply().Clear(); }, "200 Ok\r\n", false, Escapes::nothing},
      {"normal reply with text",
       [](TIdCommandHandler &h) { h.NormalReply().SetCodeAndText(100, "NO HELP IS AVAILABLE"); },
       nullptr, "100 NO HELP IS AVAILABLE\r\n", false, Escapes::nothing},
      {"normal reply without code writes nothing",
       [](TIdCommandHandler &h) { h.NormalReply().Clear(); }, nullptr, "", false, Escapes::nothing},
      {"handler answers itself", nullptr,
       [](TIdCommand &c) {
         // Clearing ReplyPending before writing stops the normal reply from following the
         // handler's own bytes.
         c.ReplyPending = false;
         c.ClientContext->Connection().IOHandler().WriteBytes("HTTP/1.0 200 OK\r\n\r\n");
       },
       "HTTP/1.0 200 OK\r\n\r\n", false, Escapes::nothing},
      {"disconnect set by the command", nullptr, [](TIdCommand &c) { c.DisconnectAfter = true; },
       "200 Ok\r\n", true, Escapes::nothing},
      {"failure answered by the server's exception reply", nullptr,
       [](TIdCommand &) { throw EIdException("boom"); }, "500 boom\r\n", false, Escapes::nothing},
      {"two-line message", nullptr, [](TIdCommand &) { throw EIdException("first\r\nsecond"); },
       "500-first\r\n500 second\r\n", false, Escapes::nothing},
      {"empty message gets the class text", nullptr, [](TIdCommand &) { throw EIdException(""); },
       "500 Unknown Internal Error\r\n", false, Escapes::nothing},
      {"handler's own exception reply",
       [](TIdCommandHandler &h) { h.ExceptionReply().SetCodeAndText(451, "ignored"); },
       [](TIdCommand &) { throw EIdException("local"); }, "451 local\r\n", false, Escapes::nothing},
      {"failure after the reply was changed", nullptr,
       [](TIdCommand &c) {
         // The half-built reply is discarded: the client gets only the exception reply.
         c.CommandReply().SetCodeAndText(250, "half");
         throw EIdException("late");
       },
       "500 late\r\n", false, Escapes::nothing},
      {"failure with disconnect still answers, then closes",
       [](TIdCommandHandler &h) { h.Disconnect = true; },
       [](TIdCommand &) { throw EIdException("bye"); }, "500 bye\r\n", true, Escapes::nothing},
      {"failure after answering itself passes on",
       [](TIdCommandHandler &h) { h.Disconnect = true; },
       [](TIdCommand &c) {
         // Having already answered, the handler gets no exception reply; the exception escapes,
         // yet Disconnect still closes the connection.
         c.ReplyPending = false;
         c.ClientContext->Connection().IOHandler().WriteBytes("partial");
         throw EIdException("relay failed");
       },
       "partial", true, Escapes::ours},
      {"failure of another kind passes on", [](TIdCommandHandler &h) { h.Disconnect = true; },
       [](TIdCommand &) { throw std::runtime_error("foreign"); }, "", true, Escapes::foreign},
      {"failure of another kind without disconnect", nullptr,
       [](TIdCommand &) { throw std::logic_error("foreign"); }, "", false, Escapes::foreign},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Handlers h;
    TIdCommandHandler &handler = h.handlers.AddHandler();
    handler.Command = "GET";
    if (c.setup)
      c.setup(handler);
    handler.OnCommand = c.onCommand;
    // Stays at nothing unless MatchLine throws; the catch order sends EIdException to ours before
    // the general std::exception handler.
    Escapes escaped = Escapes::nothing;
    try {
      EXPECT_TRUE(handler.MatchLine("GET /", *h.context));
    } catch (const EIdException &) {
      escaped = Escapes::ours;
    } catch (const std::exception &) {
      escaped = Escapes::foreign;
    }
    EXPECT_EQ(escaped, c.escapes);
    // Checked before the test closes the connection itself, so it shows only a close done by the
    // handler code.
    EXPECT_EQ(h.context->Connection().IsConnected(), !c.closed);
    if (!c.closed)
      h.context->Connection().CloseConnection(); // so the client can read to the end
    // An empty expectation means the client saw the close with no bytes before it.
    EXPECT_EQ(h.peer->readUntilClosed(), c.bytes);
  }
}

// Without a server exception reply, and with the handler's own exception reply having no code,
// nothing answers the failure: the exception passes and no bytes are written.
TEST(CommandHandler, NoExceptionReplyWithACodeLetsTheFailurePass) {
  TIdRepliesRFC texts;
  auto [context, peer] = TestClient::pair();
  TIdCommandHandlers handlers{nullptr, {}, &texts, nullptr};
  TIdCommandHandler &handler = handlers.AddHandler();
  handler.Command = "GET";
  handler.OnCommand = [](TIdCommand &) { throw EIdException("unanswered"); };
  EXPECT_THROW(handler.MatchLine("GET", *context), EIdException);
  context->Connection().CloseConnection();
  EXPECT_EQ(peer.readUntilClosed(), "");
}

// After the reply, the command's ResponseLines are sent if it set any, otherwise the handler's
// Response. A line starting with '.' gets one more '.', and a lone '.' line ends the block. With
// no lines at all, no block is sent. Disconnect closes the connection so the client's read ends.
TEST(CommandHandler, ResponseLinesAreWrittenAsATextBlock) {
  struct Case {
    const char *name;
    std::vector<std::string> handlerResponse;
    std::vector<std::string> commandLines;
    std::string bytes;
  };
  const Case cases[] = {
      {"command's lines, dot-stuffed",
       {"unused"},
       {"a", ".b", "", ".."},
       "200 Ok\r\na\r\n..b\r\n\r\n...\r\n.\r\n"},
      {"handler's response when the command has none",
       {"x", "."},
       {},
       "200 Ok\r\nx\r\n..\r\n.\r\n"},
      {"neither", {}, {}, "200 Ok\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Handlers h;
    TIdCommandHandler &handler = h.handlers.AddHandler();
    handler.Command = "LIST";
    handler.Response = c.handlerResponse;
    handler.Disconnect = true;
    auto lines = c.commandLines;
    handler.OnCommand = [lines](TIdCommand &cmd) {
      // ResponseLines starts empty even when the handler has a Response; the handler's lines are
      // not copied in ahead of OnCommand.
      EXPECT_TRUE(cmd.ResponseLines.empty());
      cmd.ResponseLines = lines;
    };
    EXPECT_TRUE(handler.MatchLine("LIST", *h.context));
    EXPECT_EQ(h.peer->readUntilClosed(), c.bytes);
  }
}

// The command closes its own connection, so writing the 200 reply fails with EIdNotConnected,
// which reaches the caller. The client still sees the connection closed and no bytes.
TEST(CommandHandler, WritingToAClosedConnectionFailsAndStillCloses) {
  Handlers h;
  TIdCommandHandler &handler = h.handlers.AddHandler();
  handler.Command = "GET";
  handler.Disconnect = true;
  handler.OnCommand = [](TIdCommand &cmd) { cmd.ClientContext->Connection().CloseConnection(); };
  try {
    handler.MatchLine("GET", *h.context);
    FAIL() << "no exception";
  } catch (const EIdNotConnected &e) {
    EXPECT_STREQ(e.what(), "Not connected.");
  }
  EXPECT_EQ(h.peer->readUntilClosed(), "");
}

} // namespace
