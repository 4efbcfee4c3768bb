#pragma once
// A TCP server that speaks a line protocol: each connection thread reads one line at a time and
// hands every non-empty line to CommandHandlers(); a line that no handler takes gets the
// unknown-command reply quoting it. Owns its handlers, its five standard replies and its reply
// texts, all made at construction and kept for the server's whole life. Every reply it and its
// handlers make is a TIdReplyRFC.
// The owner configures (handlers, replies, reply texts, events) and activates from one thread,
// before activation; connection threads only read that configuration afterwards.
#include "cmdserver/IdCommandHandlers.h"
#include "cmdserver/IdReplyRFC.h"
#include "net/IdTCPServer.h"

#include <functional>
#include <memory>
#include <string>

class TIdCmdTCPServer;

using TIdCmdTCPServerBeforeCommandHandlerEvent =
    std::function<void(TIdCmdTCPServer &ASender, std::string &AData, TIdContext &AContext)>;
using TIdCmdTCPServerAfterCommandHandlerEvent =
    std::function<void(TIdCmdTCPServer &ASender, TIdContext &AContext)>;

class TIdCmdTCPServer : public TIdTCPServer {
public:
  TIdCmdTCPServer();
  // Deactivates first. A subclass with state of its own that its connection threads use (the
  // proxy does) calls Deactivate() first in its own destructor as well.
  ~TIdCmdTCPServer() override;

  TIdCommandHandlers &CommandHandlers() { return *commandHandlers_; }

  // Written when a handler fails while its command still owes a reply; 500 by default.
  TIdReply &ExceptionReply() { return *exceptionReply_; }
  void SetExceptionReply(const TIdReply &reply) { exceptionReply_->Assign(reply); }
  // Written to each client right after it connects, when it exists; 200 "Welcome" by default.
  TIdReply &Greeting() { return *greeting_; }
  void SetGreeting(const TIdReply &reply) { greeting_->Assign(reply); }
  // A non-empty code before the first activation makes the Help command exist.
  TIdReply &HelpReply() { return *helpReply_; }
  void SetHelpReply(const TIdReply &reply) { helpReply_->Assign(reply); }
  // Written to a client refused because MaxConnections is reached.
  TIdReply &MaxConnectionReply() { return *maxConnectionReply_; }
  void SetMaxConnectionReply(const TIdReply &reply) { maxConnectionReply_->Assign(reply); }
  // Model of the answer to a line that no handler takes; the line becomes its last text line.
  TIdReply &ReplyUnknownCommand() { return *replyUnknownCommand_; }
  void SetReplyUnknownCommand(const TIdReply &reply) { replyUnknownCommand_->Assign(reply); }
  // Fills replies that have a code and no text.
  TIdReplies &ReplyTexts() { return *replyTexts_; }
  void SetReplyTexts(const TIdReplies &replies) { replyTexts_->Assign(replies); }

  // Raised on connection threads around each dispatch; the before event may change the line.
  TIdCmdTCPServerBeforeCommandHandlerEvent OnBeforeCommandHandler;
  TIdCmdTCPServerAfterCommandHandlerEvent OnAfterCommandHandler;

  // The first activation installs the handlers (InstallCommandHandlers, then the Help handler
  // when HelpReply has a code), once for the server's life, even if that activation fails.
  // Owner only.
  void SetActive(bool value) override;

protected:
  // Run by this constructor. Constructors do not dispatch virtually: a subclass runs its own
  // defaults in its own constructor, after this one's. May run again without harm.
  virtual void InitDefaults();
  // Without handlers, OnExecute is required; with any, nothing is.
  void CheckCanActivate() override;
  // OnConnect, then the greeting (filled from the reply texts) when it exists and the client is
  // still connected.
  void HandleClientConnect(TIdContext &context) override;
  // Reads one line and dispatches it; empty lines get no answer. Without handlers, OnExecute.
  bool ServeOnce(TIdContext &context) override;
  // Writes MaxConnectionReply as it is, without filling.
  void RefuseConnection(TIdIOHandlerStack &handler) override;

  // The default replies. The constructor calls these, so an override does not change this
  // object's replies; a subclass sets its values in its constructor instead.
  virtual std::unique_ptr<TIdReply> DefaultExceptionReply();
  virtual std::unique_ptr<TIdReply> DefaultGreeting();
  virtual std::unique_ptr<TIdReply> DefaultHelpReply();
  virtual std::unique_ptr<TIdReply> DefaultMaxConnectionReply();
  virtual std::unique_ptr<TIdReply> DefaultReplyUnknownCommand();
  // Answers a line that no handler took: a copy of ReplyUnknownCommand with the line appended,
  // not filled from the reply texts.
  virtual void SendUnknownCommandReply(TIdContext &context, const std::string &line);
  // Fills CommandHandlers() at the first activation; adds nothing here.
  virtual void InstallCommandHandlers();
  // The next line from the client: up to LF, one CR before it dropped, at most 16384 bytes.
  virtual std::string FetchCommandLine(TIdContext &context);

  // Makes a reply of the reply class (TIdReplyRFC) bound to ReplyTexts().
  std::unique_ptr<TIdReply> newReply(const std::string &code, const std::string &text);
  const TIdReplyClass &ReplyClass() const { return replyClass_; }

private:
  void addHelpHandler();

  TIdReplyClass replyClass_;
  std::unique_ptr<TIdReplies> replyTexts_;
  std::unique_ptr<TIdReply> exceptionReply_;
  std::unique_ptr<TIdReply> greeting_;
  std::unique_ptr<TIdReply> helpReply_;
  std::unique_ptr<TIdReply> maxConnectionReply_;
  std::unique_ptr<TIdReply> replyUnknownCommand_;
  std::unique_ptr<TIdCommandHandlers> commandHandlers_;
  bool FHandlersInstalled = false;
};
