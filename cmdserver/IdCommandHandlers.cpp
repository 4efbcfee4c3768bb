/*
 * Holds the handler collection and the command object made for each line. DispatchLine runs the
 * before hook, offers the line to the enabled handlers in order until one's MatchLine takes it,
 * then runs the after hook, also when a handler throws. The handler that takes the line builds a
 * TIdCommand on the stack and may split its parameters. It fires OnCommand, then writes the
 * command reply, falling back to the normal reply or, when an EIdException escapes, to an
 * exception reply. A response text block follows, and the connection is closed when
 * DisconnectAfter is set. The collection owns its handlers through unique_ptrs, and an empty reply
 * class falls back to TIdReplyRFC.
 */
#include "cmdserver/IdCommandHandlers.h"

#include "cmdserver/IdReplyRFC.h"
#include "net/IdContext.h"
#include "text/IdGlobal.h"

#include <string_view>

namespace {

// Each line followed by CR LF, a leading "." doubled, then a line holding only ".".
std::vector<std::string> textBlock(const std::vector<std::string> &lines) {
  std::vector<std::string> block;
  // One extra slot for the "." terminator.
  block.reserve(lines.size() + 1);
  for (const std::string &line : lines)
    block.push_back(!line.empty() && line.front() == '.' ? "." + line : line);
  block.emplace_back(".");
  return block;
}

TIdReplyClass orRFC(TIdReplyClass replyClass) {
  // This keeps the reply class of every collection and handler non-empty, so making replies never
  // calls an empty function.
  return replyClass ? std::move(replyClass) : TIdReplyClass(&TIdReplyRFC::Create);
}

} // namespace

const std::pair<std::string, int> &TIdParamList::at(int index) const {
  if (index < 0 || index >= Count())
    throw EListError(index);
  return items_[static_cast<std::size_t>(index)];
}

// DisconnectAfter starts from the handler's Disconnect, so OnCommand can change it for this one
// command without touching the handler.
TIdCommand::TIdCommand(TIdCommandHandler &handler)
    : DisconnectAfter(handler.Disconnect), handler_(&handler),
      commandReply_(handler.ReplyClass()(nullptr, handler.Collection().ReplyTexts())) {}

void TIdCommand::FireOnCommand() {
  if (handler_->OnCommand)
    handler_->OnCommand(*this);
}

void TIdCommand::WriteReply() {
  // Cleared first, so RunLine does not write the reply again. It also tells RunLine's exception
  // path that the client already has its answer.
  ReplyPending = false;
  commandReply_->FillText();
  ClientContext->Connection().IOHandler().WriteLines(commandReply_->FormattedLines());
}

TIdCommandHandler::TIdCommandHandler(TIdCommandHandlers &collection, int sequence)
    : Name("TIdCommandHandler" + std::to_string(sequence)), collection_(&collection),
      replyClass_(orRFC(collection.ReplyClass())),
      normalReply_(replyClass_(nullptr, collection.ReplyTexts())),
      exceptionReply_(replyClass_(nullptr, collection.ReplyTexts())) {
  // Only an RFC-style normal reply starts with the code 200. Other reply classes start with
  // whatever their constructor gives.
  if (dynamic_cast<TIdReplyRFC *>(normalReply_.get()) != nullptr)
    normalReply_->SetCode("200");
}

std::string TIdCommandHandler::DisplayName() const { return Command.empty() ? Name : Command; }

bool TIdCommandHandler::MatchLine(const std::string &line, TIdContext &context) {
  const std::size_t l = Command.size();
  std::string paramText;
  // With Command "USER" and CmdDelimiter ' ', the line "user bob" gives "bob". With no delimiter,
  // "USERS" also matches, with "S" as its parameter text.
  if (EqualsIgnoringCase(line, Command)) {
    // the whole line is the command word: no parameters
  } else if (CmdDelimiter != '\0') {
    if (!EqualsIgnoringCase(std::string_view(line).substr(0, l + 1), Command + CmdDelimiter))
      return false;
    paramText = line.substr(l + 1);
  } else {
    if (!EqualsIgnoringCase(std::string_view(line).substr(0, l), Command))
      return false;
    paramText = line.substr(l);
  }
  RunLine(line, context, paramText);
  return true;
}

void TIdCommandHandler::SplitParams(const std::string &paramText, TIdParamList &params) const {
  params.Clear();
  // Runs of spaces give no empty parameters. Each parameter records its 1-based column in
  // paramText, so "a  b" gives ("a",1) and ("b",4).
  if (ParamDelimiter == ' ') {
    // Only spaces separate: tabs and other blanks stay inside the parameters.
    std::size_t start = 0;
    while (start <= paramText.size()) {
      std::size_t end = paramText.find(' ', start);
      if (end == std::string::npos)
        end = paramText.size();
      if (end > start)
        params.Add(paramText.substr(start, end - start), static_cast<int>(start) + 1);
      start = end + 1;
    }
    return;
  }
  const std::string_view text = TrimBlanks(paramText);
  if (text.empty())
    return;
  // The number of blanks trimmed from the front, added back so that columns count from paramText
  // and not from the trimmed text.
  const auto lead = static_cast<std::size_t>(text.data() - paramText.data());
  std::size_t start = 0;
  while (start <= text.size()) {
    // With ',' as the delimiter, "a,,b" gives ("a",1) and ("b",4). The empty piece between the
    // commas is dropped.
    std::size_t end = text.find(ParamDelimiter, start);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > start) // a piece of blanks only is kept, trimmed to nothing
      params.Add(std::string(TrimBlanks(text.substr(start, end - start))),
                 static_cast<int>(start + lead) + 1);
    start = end + 1;
  }
}

void TIdCommandHandler::RunLine(const std::string &line, TIdContext &context,
                                const std::string &paramText) {
  TIdCommand command(*this);
  command.LineText = line;
  command.ClientContext = &context;
  command.ParamText = paramText;
  command.ParamList.Clear();
  if (ParseParams)
    SplitParams(paramText, command.ParamList);
  command.ReplyPending = true;

  TIdReply &reply = command.CommandReply();
  try {
    try {
      // OnCommand starts from the normal reply and may change it; if it clears the code, the
      // normal reply is put back afterwards.
      if (reply.Code().empty() && !normalReply_->Code().empty())
        reply.Assign(*normalReply_);
      command.FireOnCommand();
      if (reply.Code().empty())
        reply.Assign(*normalReply_);
      reply.FillText();
    } catch (const EIdException &e) {
      // Whatever OnCommand had put into the reply is discarded.
      reply.Clear();
      // The reply has already been written, so the error passes on without a second answer.
      if (!command.ReplyPending)
        throw;
      // The handler's own exception reply comes first, then the collection's. With neither coded,
      // the error passes on unanswered.
      if (!exceptionReply_->Code().empty())
        reply.Assign(*exceptionReply_);
      else if (collection_->ExceptionReply() != nullptr)
        reply.Assign(*collection_->ExceptionReply());
      if (reply.Code().empty())
        throw;
      reply.Text() = splitReplyText(e.what());
      // This clears ReplyPending, so the write below is skipped. The response block still follows
      // the error reply.
      command.WriteReply();
    }
    if (command.ReplyPending)
      command.WriteReply();
    // ResponseLines set by OnCommand take the place of the handler's fixed Response.
    if (!command.ResponseLines.empty())
      context.Connection().IOHandler().WriteLines(textBlock(command.ResponseLines));
    else if (!Response.empty())
      context.Connection().IOHandler().WriteLines(textBlock(Response));
  } catch (...) {
    if (command.DisconnectAfter) {
      try {
        context.Connection().CloseConnection();
      } catch (...) {
        // the failure that is already passing on is the one worth reporting
      }
    }
    throw;
  }
  if (command.DisconnectAfter)
    context.Connection().CloseConnection();
}

TIdCommandHandlers::TIdCommandHandlers(TIdCmdTCPServer *server, TIdReplyClass replyClass,
                                       TIdReplies *replyTexts, TIdReply *exceptionReply)
    : server_(server), replyClass_(orRFC(std::move(replyClass))), replyTexts_(replyTexts),
      exceptionReply_(exceptionReply) {}

TIdCommandHandler &TIdCommandHandlers::AddHandler() {
  items_.push_back(std::make_unique<TIdCommandHandler>(*this, nextSequence_++));
  // The reference stays valid as the vector grows, because only the unique_ptr moves.
  return *items_.back();
}

TIdCommandHandler &TIdCommandHandlers::Items(int index) const {
  if (index < 0 || index >= Count())
    throw EListError(index);
  return *items_[static_cast<std::size_t>(index)];
}

bool TIdCommandHandlers::DispatchLine(TIdContext &context, std::string &line) {
  // Taken before the hook, so a hook that adds handlers does not offer this line to them.
  const std::size_t count = items_.size();
  bool handled = false;
  try {
    if (BeforeDispatchHook)
      BeforeDispatchHook(*this, line, context);
    // The first enabled handler that matches wins, so later handlers for the same command never
    // see the line.
    for (std::size_t i = 0; i < count && !handled; ++i)
      if (items_[i]->Enabled)
        handled = items_[i]->MatchLine(line, context);
  } catch (...) {
    if (AfterDispatchHook)
      AfterDispatchHook(*this, context);
    throw;
  }
  if (AfterDispatchHook)
    AfterDispatchHook(*this, context);
  // False sends the server to its unknown-command reply.
  return handled;
}
