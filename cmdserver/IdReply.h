#pragma once
// A reply: a code held as text (empty: no code) with lines of text, and the reply-texts
// collection that fills in the text of a reply that has a code but none. The base class knows
// no line format; IdReplyRFC.h adds the numeric-code one. Not thread safe: a reply shared by
// connection threads must only be read by them (FormattedLines writes the reply's own buffer).
#include "net/IdException.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TIdReply;
class TIdReplies;

class EIdReplyError : public EIdException {
public:
  using EIdException::EIdException;
};

// What "the reply class" is: makes a reply that belongs to `collection` (or none) and is filled
// from `replyTexts` (or none). Every reply the servers make comes from one of these.
using TIdReplyClass =
    std::function<std::unique_ptr<TIdReply>(TIdReplies *collection, TIdReplies *replyTexts)>;

// Splits text into lines at CR LF, CR or LF; a final line break adds no empty line, and empty
// text gives no line.
std::vector<std::string> splitReplyText(std::string_view text);

class TIdReply {
public:
  // `collection` is set when the reply is an item of a TIdReplies (which owns it); the reply
  // texts are only pointed to, never owned, and must outlive the reply.
  explicit TIdReply(TIdReplies *collection = nullptr, TIdReplies *replyTexts = nullptr);
  virtual ~TIdReply() = default;
  TIdReply(const TIdReply &) = delete;
  TIdReply &operator=(const TIdReply &) = delete;

  // Makes this reply equal to `source`: the code first (through SetCode, which empties the
  // text when the code changes), then a copy of the text lines. The reply texts that this reply
  // is bound to stay. The source's kind decides how the code is carried (TIdReplyRFC).
  virtual void Assign(const TIdReply &source);

  const std::string &Code() const { return code_; }
  // Same code: nothing happens, the text stays. An invalid code throws EIdException
  // "Reply Code is not valid: <code>", a code that another item of the same collection already
  // has throws EIdException "Reply already exists for <code>"; either leaves the reply as it
  // was. Otherwise the reply is cleared and takes the code.
  void SetCode(const std::string &value);
  // The code, trimmed, as an integer; 0 when it does not convert (or is empty).
  int CodeNumber() const;
  void SetCodeNumber(int value);

  // The lines of text; callers may change the list directly.
  std::vector<std::string> &Text() { return text_; }
  const std::vector<std::string> &Text() const { return text_; }
  void SetText(const std::vector<std::string> &lines) { text_ = lines; }

  TIdReplies *Collection() const { return collection_; }
  TIdReplies *ReplyTexts() const { return replyTexts_; }

  virtual bool IsValidCode(const std::string &code) const;
  // The reply in its line format, rebuilt on every call; valid until the next call.
  virtual const std::vector<std::string> &FormattedLines();
  // Sets code and text from lines in the line format (replies received from a peer).
  virtual void ParseFormattedLines(const std::vector<std::string> &lines) = 0;
  // Empties code and text, without any check.
  virtual void Clear();
  // Whether a received line ends a reply.
  virtual bool IsLastLine(const std::string &line) const;
  [[noreturn]] virtual void RaiseAsError() const = 0;
  // Whether the reply exists (is worth writing).
  virtual bool HasReply() const;
  // The code first, then the text split into lines.
  virtual void SetCodeAndText(int code, std::string_view text);
  virtual void SetCodeAndText(const std::string &code, std::string_view text);

  // Lets the bound reply texts fill a reply that has no text; without reply texts, nothing.
  void FillText();
  // The code, followed by a space and the first text line when there is text.
  std::string DisplayName() const;

protected:
  std::vector<std::string> &ResetFormattedLines();
  // Copies code and text in the plain way: clear, code through SetCode, text lines.
  void assignPlain(const TIdReply &source);

private:
  std::string code_;
  std::vector<std::string> text_;
  std::vector<std::string> formattedLines_;
  TIdReplies *collection_;
  TIdReplies *replyTexts_;
};

// Replies by code, each made by the item class given at creation and owned by the collection.
// Within one collection no two items have the same non-empty code. Filled by the owner before
// the server runs, then only read (FindByCode, FillText) by any thread.
class TIdReplies {
public:
  explicit TIdReplies(TIdReplyClass itemClass);
  virtual ~TIdReplies() = default;
  TIdReplies(const TIdReplies &) = delete;
  TIdReplies &operator=(const TIdReplies &) = delete;

  // A new item of the item class, with no code and no text, appended.
  TIdReply &Add();
  int Count() const { return static_cast<int>(items_.size()); }
  // Throws EListError for an index outside 0..Count()-1.
  TIdReply &Items(int index);
  const TIdReply &Items(int index) const;
  TIdReply &operator[](int index) { return Items(index); }
  // Replaces the items by copies of the source's items, in order.
  void Assign(const TIdReplies &source);
  void Clear() { items_.clear(); }

  // The first item whose code text equals `code` exactly and that is not `skip`; none for an
  // empty code.
  virtual TIdReply *FindByCode(const std::string &code, const TIdReply *skip = nullptr);
  // A reply without text gets a copy of the text of the item with its exact code, if any.
  virtual void FillText(TIdReply &reply);

private:
  TIdReplyClass itemClass_;
  std::vector<std::unique_ptr<TIdReply>> items_;
};
