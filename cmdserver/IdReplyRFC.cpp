/*
 * Implements the numeric-code reply. Codes are limited to 100 to 999 or none. Lines are formatted
 * with "-" on every line but the last and " " on the last, and can be parsed back. TIdRepliesRFC
 * falls back from the exact code to the code's hundreds, then to a fixed default text.
 */
#include "cmdserver/IdReplyRFC.h"

#include "text/IdGlobal.h"

#include <string_view>

namespace {

// Returns null for classes without a default, such as 0 or 600 to 900; FillText then leaves the
// reply without text.
const char *defaultText(int codeClass) {
  switch (codeClass) {
  case 100:
    return "Information";
  case 200:
    return "Ok";
  case 300:
    return "Temporary Error";
  case 400:
    return "Permanent Error";
  case 500:
    return "Unknown Internal Error";
  default:
    return nullptr;
  }
}

} // namespace

std::unique_ptr<TIdReply> TIdReplyRFC::Create(TIdReplies *collection, TIdReplies *replyTexts) {
  return std::make_unique<TIdReplyRFC>(collection, replyTexts);
}

void TIdReplyRFC::Assign(const TIdReply &source) {
  // Only a TIdReplyRFC source has its code carried as a number; any other reply is copied as it
  // stands.
  const auto *rfc = dynamic_cast<const TIdReplyRFC *>(&source);
  if (rfc == nullptr) {
    assignPlain(source);
    return;
  }
  if (rfc == this)
    return;
  // A source without code has CodeNumber 0, and "0" is no valid code: carrying it as a number
  // would make copying a code-less reply fail. It carries "no code" instead.
  const int code = rfc->CodeNumber();
  SetCode(code == 0 ? std::string() : std::to_string(code));
  Text() = rfc->Text();
}

bool TIdReplyRFC::IsValidCode(const std::string &code) const {
  const std::string_view t = TrimBlanks(code);
  if (t.empty())
    return true;
  // Example: " 250 " trims to "250" and is valid; "abc" converts to 0 and "1000" is out of range,
  // so both fail.
  const int n = StrToIntDef(t, 0);
  return n >= 100 && n <= 999;
}

const std::vector<std::string> &TIdReplyRFC::FormattedLines() {
  std::vector<std::string> &lines = ResetFormattedLines();
  const int code = CodeNumber();
  // This covers code-less replies: the text lines are written bare.
  if (code < 1) {
    lines = Text();
    return lines;
  }
  const std::string c = std::to_string(code);
  if (Text().empty()) {
    lines.push_back(c);
    return lines;
  }
  // Example: code 250 with text "a","b" gives "250-a","250 b".
  const std::size_t last = Text().size() - 1;
  for (std::size_t i = 0; i < Text().size(); ++i)
    lines.push_back(c + (i == last ? " " : "-") + Text()[i]);
  return lines;
}

void TIdReplyRFC::ParseFormattedLines(const std::vector<std::string> &lines) {
  Clear();
  if (lines.empty())
    return;
  // Example: "250-ok" gives code "250". Clear has emptied the code, so even a blank code passes
  // here.
  SetCode(std::string(TrimBlanks(std::string_view(lines.front()).substr(0, 3))));
  for (const std::string &line : lines)
    Text().push_back(line.size() > 4 ? line.substr(4) : std::string());
}

bool TIdReplyRFC::IsLastLine(const std::string &line) const {
  // "250 ok" ends a reply and "250-ok" does not; a bare "250" also ends it.
  return line.size() < 4 || line[3] == ' ';
}

void TIdReplyRFC::RaiseAsError() const {
  std::string message;
  for (const std::string &line : Text())
    message += line + "\r\n";
  throw EIdReplyRFCError(CodeNumber(), message);
}

bool TIdReplyRFC::HasReply() const { return CodeNumber() >= 1 || !Text().empty(); }

TIdRepliesRFC::TIdRepliesRFC() : TIdReplies(&TIdReplyRFC::Create) {}

TIdRepliesRFC::TIdRepliesRFC(TIdReplyClass itemClass) : TIdReplies(std::move(itemClass)) {}

void TIdRepliesRFC::FillText(TIdReply &reply) {
  TIdReplies::FillText(reply);
  if (!reply.Text().empty())
    return;
  // Example: 451 looks for item "400" and then takes "Permanent Error". A code-less reply looks
  // for "0", which no numeric-code item can have, and gets no text.
  const int codeClass = reply.CodeNumber() / 100 * 100;
  if (const TIdReply *item = FindByCode(std::to_string(codeClass), &reply)) {
    reply.Text() = item->Text();
    return;
  }
  if (const char *text = defaultText(codeClass))
    reply.Text().push_back(text);
}
