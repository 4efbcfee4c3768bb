/*
 * Builds a line-protocol server on top of TIdTCPServer. The constructor makes the reply texts, the
 * five default replies and the handler collection, then ties the collection's dispatch hooks to
 * the server's before and after events. The first activation installs the handlers and, when
 * HelpReply has a code, a Help handler that lists the visible ones. On a connection thread,
 * HandleClientConnect greets the client and each ServeOnce reads one line, passes it to
 * CommandHandlers().DispatchLine, and answers an untaken line with the unknown-command reply.
 * Greetings, unknown-command answers and refusals are written from fresh copies, so the shared
 * replies are only read on connection threads.
 */
#include "cmdserver/IdCmdTCPServer.h"

#include "net/IdContext.h"
#include "text/IdGlobal.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Compares after ASCII lower-casing, so "help" and "HELP" sort as equal and stable_sort keeps them
// in the order they were added.
bool lessIgnoringCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

} // namespace

TIdCmdTCPServer::TIdCmdTCPServer()
    : replyClass_(&TIdReplyRFC::Create), replyTexts_(std::make_unique<TIdRepliesRFC>()) {
  // All five replies exist from here on, so no connection thread ever creates one.
  exceptionReply_ = DefaultExceptionReply();
  greeting_ = DefaultGreeting();
  helpReply_ = DefaultHelpReply();
  maxConnectionReply_ = DefaultMaxConnectionReply();
  replyUnknownCommand_ = DefaultReplyUnknownCommand();
  // Made after exceptionReply_, because the collection keeps that raw pointer as its fallback
  // exception reply; the server keeps ownership of the reply.
  commandHandlers_ = std::make_unique<TIdCommandHandlers>(this, replyClass_, replyTexts_.get(),
                                                          exceptionReply_.get());
  InitDefaults();
}

TIdCmdTCPServer::~TIdCmdTCPServer() { Deactivate(); }

void TIdCmdTCPServer::InitDefaults() {
  // The hooks test the events on every call, so events assigned after construction still take
  // effect. Capturing this holds because the collection is a member and dies with the server.
  commandHandlers_->BeforeDispatchHook = [this](TIdCommandHandlers &, std::string &line,
                                                TIdContext &context) {
    if (OnBeforeCommandHandler)
      OnBeforeCommandHandler(*this, line, context);
  };
  commandHandlers_->AfterDispatchHook = [this](TIdCommandHandlers &, TIdContext &context) {
    if (OnAfterCommandHandler)
      OnAfterCommandHandler(*this, context);
  };
}

std::unique_ptr<TIdReply> TIdCmdTCPServer::newReply(const std::string &code,
                                                    const std::string &text) {
  std::unique_ptr<TIdReply> reply = replyClass_(nullptr, replyTexts_.get());
  reply->SetCodeAndText(code, text);
  return reply;
}

std::unique_ptr<TIdReply> TIdCmdTCPServer::DefaultExceptionReply() {
  return newReply("500", "Unknown Internal Error");
}

std::unique_ptr<TIdReply> TIdCmdTCPServer::DefaultGreeting() { return newReply("200", "Welcome"); }

std::unique_ptr<TIdReply> TIdCmdTCPServer::DefaultHelpReply() {
  return newReply("100", "Help follows");
}

std::unique_ptr<TIdReply> TIdCmdTCPServer::DefaultMaxConnectionReply() {
  return newReply("300", "Too many connections. Try again later.");
}

std::unique_ptr<TIdReply> TIdCmdTCPServer::DefaultReplyUnknownCommand() {
  return newReply("400", "Unknown Command");
}

void TIdCmdTCPServer::SetActive(bool value) {
  // Runs only on a change from inactive to active. A later deactivate and reactivate never
  // installs handlers again, so the flag is what keeps Help from being added twice.
  if (value && !Active() && !FHandlersInstalled) {
    // Set before installing: a failing installation is not tried again.
    FHandlersInstalled = true;
    InstallCommandHandlers();
    // A code set on HelpReply after the first activation comes too late to create the Help
    // command.
    if (!HelpReply().Code().empty())
      addHelpHandler();
  }
  TIdTCPServer::SetActive(value);
}

void TIdCmdTCPServer::InstallCommandHandlers() {}

void TIdCmdTCPServer::addHelpHandler() {
  TIdCommandHandler &help = CommandHandlers().AddHandler();
  help.Command = "Help";
  help.Description = {"Displays commands that the servers supports."};
  help.SetNormalReply(HelpReply());

  // Built once: handlers added later are not listed.
  std::vector<std::pair<std::string, const TIdCommandHandler *>> entries;
  // The Help handler is already in the collection here, so it lists itself too when its
  // HelpVisible is set.
  for (int i = 0; i < CommandHandlers().Count(); ++i) {
    const TIdCommandHandler &handler = CommandHandlers()[i];
    if (handler.HelpVisible)
      entries.emplace_back(handler.Command + handler.HelpSuperScript, &handler);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto &a, const auto &b) { return lessIgnoringCase(a.first, b.first); });
  std::vector<std::string> listing;
  // Each entry gives its name line, each description line indented by two spaces, then an empty
  // line. For example, Help with one description gives "Help", "  Displays commands...", "".
  for (const auto &[text, handler] : entries) {
    listing.push_back(text);
    for (const std::string &line : handler->Description)
      listing.push_back("  " + line);
    listing.emplace_back();
  }
  // RunLine sends this as a dot-terminated text block after the Help reply.
  help.Response = std::move(listing);
}

void TIdCmdTCPServer::CheckCanActivate() {
  // With at least one handler, the base check is skipped.
  if (CommandHandlers().Count() == 0)
    TIdTCPServer::CheckCanActivate();
}

void TIdCmdTCPServer::HandleClientConnect(TIdContext &context) {
  TIdTCPServer::HandleClientConnect(context);
  // Nothing is sent when OnConnect or the base class has already dropped the client.
  if (!context.Connection().IsConnected() || !Greeting().HasReply())
    return;
  // Only the copy is filled: the shared Greeting is never written on a connection thread.
  std::unique_ptr<TIdReply> greeting = replyClass_(nullptr, replyTexts_.get());
  greeting->Assign(Greeting());
  // Filling the copy supplies text from replyTexts_ when the greeting has a code and no text.
  greeting->FillText();
  context.Connection().IOHandler().WriteLines(greeting->FormattedLines());
}

bool TIdCmdTCPServer::ServeOnce(TIdContext &context) {
  if (CommandHandlers().Count() == 0)
    return TIdTCPServer::ServeOnce(context);
  if (context.Connection().IsConnected()) {
    std::string line = FetchCommandLine(context);
    // DispatchLine takes the line by reference and the before hook may rewrite it, so the
    // unknown-command reply quotes the rewritten line.
    if (!line.empty() && !CommandHandlers().DispatchLine(context, line))
      SendUnknownCommandReply(context, line);
  }
  // Turns false once a handler has closed the connection, for example one with DisconnectAfter
  // set.
  return context.Connection().IsConnected();
}

std::string TIdCmdTCPServer::FetchCommandLine(TIdContext &context) {
  return context.Connection().IOHandler().ReadLine('\n');
}

void TIdCmdTCPServer::SendUnknownCommandReply(TIdContext &context, const std::string &line) {
  std::unique_ptr<TIdReply> reply = replyClass_(nullptr, replyTexts_.get());
  reply->Assign(ReplyUnknownCommand());
  // For example, the model 400 "Unknown Command" and the line "FOO" give the text lines "Unknown
  // Command" and "FOO".
  reply->Text().push_back(line);
  context.Connection().IOHandler().WriteLines(reply->FormattedLines());
}

void TIdCmdTCPServer::RefuseConnection(TIdIOHandlerStack &handler) {
  TIdTCPServer::RefuseConnection(handler);
  // Formatted from a copy: listeners of several bindings may refuse at the same time, and
  // formatting writes the reply's own buffer.
  std::unique_ptr<TIdReply> reply = replyClass_(nullptr, nullptr);
  reply->Assign(MaxConnectionReply());
  handler.WriteLines(reply->FormattedLines());
}
