#pragma once
// The numeric-code reply: codes 100 to 999 (or none), written as "<code>-<line>" for every
// line but the last and "<code> <line>" for the last, and the reply texts that fill a reply
// from its exact code, then from its class of codes (the hundreds), then from a default.
// Not thread safe, like every reply.
#include "cmdserver/IdReply.h"

#include <string>
#include <vector>

// A reply raised as an exception: carries the reply's numeric code.
class EIdReplyRFCError : public EIdReplyError {
public:
  EIdReplyRFCError(int errorCode, const std::string &message)
      : EIdReplyError(message), ReplyErrorCode(errorCode) {}
  int ReplyErrorCode;
};

class TIdReplyRFC : public TIdReply {
public:
  using TIdReply::TIdReply;

  // The reply class of the servers: every reply they make comes from here.
  static std::unique_ptr<TIdReply> Create(TIdReplies *collection, TIdReplies *replyTexts);

  // From another TIdReplyRFC the code travels as its number (" 200" arrives as "200"); a
  // source without code gives a destination without code. From any other reply, as the base.
  void Assign(const TIdReply &source) override;
  // Blank, or (trimmed of blanks and control characters) an integer from 100 to 999.
  bool IsValidCode(const std::string &code) const override;
  // Built from CodeNumber and Text: without a code the text lines alone; with one, the code
  // alone when there is no text, else "<code>-" before every line but the last, "<code> " before
  // the last.
  const std::vector<std::string> &FormattedLines() override;
  // Code from the first three characters of the first line, text from the fifth character of
  // every line on. Throws as SetCode does for a line that carries no valid code.
  void ParseFormattedLines(const std::vector<std::string> &lines) override;
  // True for a line shorter than four characters or with a space in fourth place.
  bool IsLastLine(const std::string &line) const override;
  // Throws EIdReplyRFCError with CodeNumber and the text lines, each followed by CR LF.
  [[noreturn]] void RaiseAsError() const override;
  // A code of at least 1, or at least one line of text.
  bool HasReply() const override;
};

// Reply texts whose items are TIdReplyRFC (unless another item class is given).
class TIdRepliesRFC : public TIdReplies {
public:
  TIdRepliesRFC();
  explicit TIdRepliesRFC(TIdReplyClass itemClass);

  // After the exact code: the item for the code's hundreds, else the default text of that
  // class ("Information", "Ok", "Temporary Error", "Permanent Error", "Unknown Internal Error"
  // for 1xx to 5xx); other classes stay without text.
  void FillText(TIdReply &reply) override;
};
