/*
 * Implements the base reply and its reply-texts collection. SetCode guards every code change: the
 * virtual IsValidCode checks the form, and the owning collection, when there is one, rejects a
 * code another item already has. Assign and SetCodeAndText both go through SetCode, so subclasses
 * that narrow IsValidCode also narrow copying. TIdReplies makes its items with its item class and
 * fills a text-less reply from the item with the same exact code.
 */
#include "cmdserver/IdReply.h"

#include "text/IdGlobal.h"

// Example: "a\r\nb\n" gives "a","b"; "a\n\nb" gives "a","","b"; "x\r\r" gives "x","".
std::vector<std::string> splitReplyText(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n')
      continue;
    lines.emplace_back(text.substr(start, i - start));
    // The LF after a CR is skipped so that CR LF makes one break, not an extra empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      ++i;
    start = i + 1;
  }
  // After a final break start equals the size, so no empty line is added.
  if (start < text.size())
    lines.emplace_back(text.substr(start));
  return lines;
}

TIdReply::TIdReply(TIdReplies *collection, TIdReplies *replyTexts)
    : collection_(collection), replyTexts_(replyTexts) {}

void TIdReply::Assign(const TIdReply &source) { assignPlain(source); }

void TIdReply::assignPlain(const TIdReply &source) {
  if (&source == this)
    return; // clearing first would lose the very text to be copied
  // Clearing first empties code_, so an empty source code makes SetCode return at once. Any other
  // code is checked. If that check throws, this reply is left empty.
  Clear();
  SetCode(source.Code());
  text_ = source.Text();
}

void TIdReply::SetCode(const std::string &value) {
  // This also lets an empty value on a code-less reply pass without any validation.
  if (value == code_)
    return;
  if (!IsValidCode(value))
    throw EIdException("Reply Code is not valid: " + value);
  // No skip is passed: value differs from this reply's own code here, so any match is another
  // item.
  if (collection_ != nullptr && collection_->FindByCode(value) != nullptr)
    throw EIdException("Reply already exists for " + value);
  // The old text belonged to the old code and is dropped with it.
  Clear();
  code_ = value;
}

int TIdReply::CodeNumber() const { return StrToIntTrimmed(code_, 0); }

void TIdReply::SetCodeNumber(int value) { SetCode(std::to_string(value)); }

// The base class accepts any code; TIdReplyRFC narrows it.
bool TIdReply::IsValidCode(const std::string &) const { return true; }

// Subclasses fill the returned buffer. The base class has no line format, so its FormattedLines is
// always empty.
std::vector<std::string> &TIdReply::ResetFormattedLines() {
  formattedLines_.clear();
  return formattedLines_;
}

const std::vector<std::string> &TIdReply::FormattedLines() { return ResetFormattedLines(); }

void TIdReply::Clear() {
  code_.clear();
  text_.clear();
}

bool TIdReply::IsLastLine(const std::string &) const { return false; }

// In the base class, text without a code is not worth writing.
bool TIdReply::HasReply() const { return !code_.empty(); }

void TIdReply::SetCodeAndText(int code, std::string_view text) {
  SetCodeAndText(std::to_string(code), text);
}

void TIdReply::SetCodeAndText(const std::string &code, std::string_view text) {
  // The code is set before the text because a changed code clears the text. If SetCode throws, the
  // text stays unchanged.
  SetCode(code);
  text_ = splitReplyText(text);
}

void TIdReply::FillText() {
  if (replyTexts_ != nullptr)
    replyTexts_->FillText(*this);
}

std::string TIdReply::DisplayName() const {
  if (text_.empty())
    return code_;
  return code_ + " " + text_.front();
}

TIdReplies::TIdReplies(TIdReplyClass itemClass) : itemClass_(std::move(itemClass)) {}

TIdReply &TIdReplies::Add() {
  // Items belong to this collection, so their SetCode rejects duplicate codes. They have no reply
  // texts, so their own FillText does nothing.
  items_.push_back(itemClass_(this, nullptr));
  return *items_.back();
}

TIdReply &TIdReplies::Items(int index) {
  if (index < 0 || index >= Count())
    throw EListError(index);
  return *items_[static_cast<std::size_t>(index)];
}

const TIdReply &TIdReplies::Items(int index) const {
  if (index < 0 || index >= Count())
    throw EListError(index);
  return *items_[static_cast<std::size_t>(index)];
}

void TIdReplies::Assign(const TIdReplies &source) {
  if (&source == this)
    return;
  // The self-check above keeps this Clear from emptying the very source being copied.
  Clear();
  for (const auto &item : source.items_)
    Add().Assign(*item);
}

TIdReply *TIdReplies::FindByCode(const std::string &code, const TIdReply *skip) {
  // Code-less items are never found, so any number of them may coexist.
  if (code.empty())
    return nullptr;
  for (const auto &item : items_)
    if (item.get() != skip && item->Code() == code)
      return item.get();
  return nullptr;
}

void TIdReplies::FillText(TIdReply &reply) {
  if (!reply.Text().empty())
    return;
  // The reply is passed as skip so that an item filled from its own collection does not match
  // itself.
  if (const TIdReply *item = FindByCode(reply.Code(), &reply))
    reply.Text() = item->Text();
}
