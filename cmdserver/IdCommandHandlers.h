#pragma once
// Command handlers: TIdCommandHandlers owns an ordered list of TIdCommandHandler; dispatching a
// line gives it to the first enabled handler whose command word begins it (letter case
// ignored), which splits the parameters, builds a TIdCommand, calls OnCommand and writes the
// command's reply and response lines. The owner fills the collection before the server runs;
// afterwards connection threads only read it, many at a time, and each TIdCommand belongs to
// the one thread that serves its line.
#include "cmdserver/IdReply.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TIdCmdTCPServer;
class TIdCommand;
class TIdCommandHandler;
class TIdCommandHandlers;
class TIdContext;

using TIdCommandEvent = std::function<void(TIdCommand &ASender)>;

// The split parameters of a command: each with its 1-based start position in ParamText.
class TIdParamList {
public:
  int Count() const { return static_cast<int>(items_.size()); }
  // Throws EListError for an index outside 0..Count()-1.
  const std::string &operator[](int index) const { return at(index).first; }
  int Position(int index) const { return at(index).second; }
  void Add(std::string text, int position) { items_.emplace_back(std::move(text), position); }
  void Clear() { items_.clear(); }

private:
  const std::pair<std::string, int> &at(int index) const;

  std::vector<std::pair<std::string, int>> items_;
};

// One accepted line while it is served: made and freed by the handler's RunLine. OnCommand may
// change any field, but must not keep the command after it returns.
class TIdCommand {
public:
  explicit TIdCommand(TIdCommandHandler &handler);
  TIdCommand(const TIdCommand &) = delete;
  TIdCommand &operator=(const TIdCommand &) = delete;

  TIdCommandHandler &Handler() const { return *handler_; }
  // From the handler's Disconnect; true closes the client's connection after this command.
  bool DisconnectAfter;
  TIdParamList ParamList;
  // True while OnCommand runs. A handler that answers the client itself clears it: then no
  // reply is written for the command, not even when OnCommand fails.
  bool ReplyPending = false;
  std::string LineText;
  // Of the handler's reply class, bound to the collection's reply texts; starts as a copy of
  // the handler's NormalReply.
  TIdReply &CommandReply() { return *commandReply_; }
  void SetCommandReply(const TIdReply &reply) { commandReply_->Assign(reply); }
  // Written after the reply in text-block form; when empty, the handler's Response is.
  std::vector<std::string> ResponseLines;
  TIdContext *ClientContext = nullptr;
  // The line after the command word and its delimiter.
  std::string ParamText;

  // Calls the handler's OnCommand, when assigned, with this command.
  void FireOnCommand();
  // Clears ReplyPending, fills a text-less reply from the reply texts and writes the reply's
  // formatted lines to the client in one block.
  void WriteReply();

private:
  TIdCommandHandler *handler_;
  std::unique_ptr<TIdReply> commandReply_;
};

// One command word and what serves it. Properties with their values when added by
// TIdCommandHandlers::AddHandler.
class TIdCommandHandler {
public:
  TIdCommandHandler(TIdCommandHandlers &collection, int sequence);
  TIdCommandHandler(const TIdCommandHandler &) = delete;
  TIdCommandHandler &operator=(const TIdCommandHandler &) = delete;

  char CmdDelimiter = ' '; // must follow the command word; '\0': nothing needs to
  std::string Command;
  std::vector<std::string> Description; // lines of the Help listing
  bool Disconnect = false;
  bool Enabled = true;
  std::string Name; // "TIdCommandHandler" and the sequence number
  char ParamDelimiter = ' ';
  bool ParseParams = true;
  std::vector<std::string> Response; // text block written after the reply
  int Tag = 0;
  std::string HelpSuperScript; // put right after the command word in the Help listing
  bool HelpVisible = true;
  TIdCommandEvent OnCommand;

  // Code "200" without text for a numeric-code reply class, else empty.
  TIdReply &NormalReply() { return *normalReply_; }
  void SetNormalReply(const TIdReply &reply) { normalReply_->Assign(reply); }
  // Written when OnCommand fails, if it has a code; empty when added.
  TIdReply &ExceptionReply() { return *exceptionReply_; }
  void SetExceptionReply(const TIdReply &reply) { exceptionReply_->Assign(reply); }

  TIdCommandHandlers &Collection() const { return *collection_; }
  const TIdReplyClass &ReplyClass() const { return replyClass_; }
  // Command, or Name when Command is empty.
  std::string DisplayName() const;

  // Whether this handler takes the line; if it does, it has served it (RunLine).
  bool MatchLine(const std::string &line, TIdContext &context);
  // Serves an accepted line: splits the parameters, calls OnCommand, writes the reply (or the
  // exception reply while ReplyPending is set), the response lines, and closes the connection
  // when DisconnectAfter is set (also when an exception passes on). An EIdException from
  // OnCommand passes on when ReplyPending was cleared or no exception reply has a code; any
  // other exception always passes on.
  void RunLine(const std::string &line, TIdContext &context, const std::string &paramText);

  // Splits parameter text as RunLine does with this handler's ParamDelimiter.
  void SplitParams(const std::string &paramText, TIdParamList &params) const;

private:
  TIdCommandHandlers *collection_;
  TIdReplyClass replyClass_;
  std::unique_ptr<TIdReply> normalReply_;
  std::unique_ptr<TIdReply> exceptionReply_;
};

class TIdCommandHandlers {
public:
  using TIdBeforeDispatchHook =
      std::function<void(TIdCommandHandlers &ASender, std::string &AData, TIdContext &AContext)>;
  using TIdAfterDispatchHook =
      std::function<void(TIdCommandHandlers &ASender, TIdContext &AContext)>;

  // `replyClass` makes every reply of handlers and commands (TIdReplyRFC when empty); each is
  // bound to `replyTexts`. `exceptionReply` (may be null) is the reply of last resort for a
  // failing command, held, not copied. All three must outlive the collection.
  TIdCommandHandlers(TIdCmdTCPServer *server, TIdReplyClass replyClass, TIdReplies *replyTexts,
                     TIdReply *exceptionReply);
  TIdCommandHandlers(const TIdCommandHandlers &) = delete;
  TIdCommandHandlers &operator=(const TIdCommandHandlers &) = delete;

  // Appends a handler with the defaults above; set at least Command and OnCommand.
  TIdCommandHandler &AddHandler();
  int Count() const { return static_cast<int>(items_.size()); }
  // Throws EListError for an index outside 0..Count()-1.
  TIdCommandHandler &Items(int index) const;
  TIdCommandHandler &operator[](int index) const { return Items(index); }

  // Runs BeforeDispatchHook (which may change `line`, and the caller sees the change), offers
  // the line to the enabled handlers in order, then runs AfterDispatchHook, also when an
  // exception passes on. Returns whether a handler took the line.
  bool DispatchLine(TIdContext &context, std::string &line);

  TIdCmdTCPServer *Server() const { return server_; }
  const TIdReplyClass &ReplyClass() const { return replyClass_; }
  TIdReplies *ReplyTexts() const { return replyTexts_; }
  TIdReply *ExceptionReply() const { return exceptionReply_; }

  TIdBeforeDispatchHook BeforeDispatchHook;
  TIdAfterDispatchHook AfterDispatchHook;

private:
  TIdCmdTCPServer *server_;
  TIdReplyClass replyClass_;
  TIdReplies *replyTexts_;
  TIdReply *exceptionReply_;
  int nextSequence_ = 0;
  std::vector<std::unique_ptr<TIdCommandHandler>> items_;
};
