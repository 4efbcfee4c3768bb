/*
 * Tests replies: code checks, line formatting, text splitting, filling text from a reply-text
 * collection, code uniqueness within a collection, copying, and parsing of formatted lines.
 * TIdReplyRFC accepts codes 100 to 999, or blank, and writes code-prefixed lines. PlainReply is
 * the base class with empty overrides, used to show what the base does without any line format.
 * errorOf turns a SetCode failure into its message so the cases can compare messages directly.
 */
#include "cmdserver/IdReply.h"
#include "cmdserver/IdReplyRFC.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A reply of the base class, which knows no line format.
class PlainReply : public TIdReply {
public:
  using TIdReply::TIdReply;
  // Ignores the lines, so a plain reply never changes by parsing.
  void ParseFormattedLines(const std::vector<std::string> &) override {}
  [[noreturn]] void RaiseAsError() const override { throw EIdReplyError("plain"); }
};

// The exception message when SetCode refuses the code, or an empty string when it accepts it.
std::string errorOf(TIdReply &reply, const std::string &code) {
  try {
    reply.SetCode(code);
  } catch (const EIdException &e) {
    return e.what();
  }
  return "";
}

// Every line but the last is written as "code-text" and the last as "code text". A code with no
// text gives the bare code, and text with no code is written unprefixed. A padded code is written
// as its number.
TEST(IdReplyRFC, FormatsCodeAndLines) {
  struct Case {
    const char *name;
    std::string code;
    Lines text;
    Lines expected;
  };
  const Case cases[] = {
      {"code alone", "200", {}, {"200"}},
      {"one line", "500", {"M"}, {"500 M"}},
      {"three lines", "200", {"a", "b", "c"}, {"200-a", "200-b", "200 c"}},
      {"text without code", "", {"x"}, {"x"}},
      {"nothing", "", {}, {}},
      {"empty line keeps its separator", "250", {"", ""}, {"250-", "250 "}},
      {"padded code is written normalised", " 250 ", {"ok"}, {"250 ok"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TIdReplyRFC reply;
    reply.SetCode(c.code);
    reply.Text() = c.text;
    EXPECT_EQ(reply.FormattedLines(), c.expected);
    // Formatting a second time gives the same lines, so FormattedLines does not change the reply.
    EXPECT_EQ(reply.FormattedLines(), c.expected) << "formatting twice gives the same lines";
  }
}

// A refused code raises "Reply Code is not valid: " followed by the code as given, and leaves both
// code and text unchanged.
TEST(IdReplyRFC, RejectsInvalidCodesAndKeepsTheReply) {
  struct Case {
    const char *name;
    std::string code;
  };
  const Case cases[] = {{"below range", "99"}, {"above range", "1000"}, {"not a number", "abc"},
                        {"zero", "0"},         {"negative", "-200"},    {"trailing junk", "200x"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TIdReplyRFC reply;
    reply.SetCodeAndText("200", "kept");
    EXPECT_EQ(errorOf(reply, c.code), "Reply Code is not valid: " + c.code);
    EXPECT_EQ(reply.Code(), "200");
    EXPECT_EQ(reply.Text(), Lines{"kept"});
  }
}

// The check trims spaces and control characters before testing the range, but Code() keeps the
// text as given. Empty or blank codes are accepted, with CodeNumber 0.
TEST(IdReplyRFC, AcceptsCodesInRangeAndBlank) {
  struct Case {
    const char *name;
    std::string code;
    int number;
  };
  const Case cases[] = {{"lowest", "100", 100},   {"highest", "999", 999},
                        {"padded", " 250 ", 250}, {"control characters", "\t404\r", 404},
                        {"empty", "", 0},         {"blank", "  ", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TIdReplyRFC reply;
    EXPECT_EQ(errorOf(reply, c.code), "");
    EXPECT_EQ(reply.Code(), c.code) << "the code text is stored as given";
    EXPECT_EQ(reply.CodeNumber(), c.number);
  }
}

// The base class checks nothing: "anything" is stored, CodeNumber reads 0, no lines are formatted,
// and IsLastLine is false for any line.
TEST(IdReply, BaseAcceptsAnyCodeAndFormatsNothing) {
  PlainReply reply;
  reply.SetCodeAndText("anything", "a\nb");
  EXPECT_EQ(reply.CodeNumber(), 0);
  EXPECT_TRUE(reply.FormattedLines().empty());
  EXPECT_TRUE(reply.HasReply());
  EXPECT_FALSE(reply.IsLastLine("200 x"));
  reply.Clear();
  EXPECT_FALSE(reply.HasReply());
}

// Setting the code the reply already has keeps its text. A different code, including an empty one,
// clears the text. SetCodeNumber stores the number as decimal text.
TEST(IdReplyRFC, SameCodeKeepsTextAnotherCodeEmptiesIt) {
  TIdReplyRFC reply;
  reply.SetCodeAndText(200, "first\r\nsecond");
  reply.SetCode("200");
  EXPECT_EQ(reply.Text(), (Lines{"first", "second"}));
  reply.SetCodeNumber(201);
  EXPECT_EQ(reply.Code(), "201");
  EXPECT_TRUE(reply.Text().empty());
  reply.SetCodeAndText("202", "x");
  reply.SetCode("");
  EXPECT_EQ(reply.Code(), "");
  EXPECT_TRUE(reply.Text().empty());
}

// A CR LF pair, a lone CR and a lone LF each end one line, and a break at the very end adds no
// empty line. LF followed by CR is two breaks, so it yields an empty line between.
TEST(IdReply, SetCodeAndTextSplitsAtEveryLineBreak) {
  struct Case {
    const char *name;
    std::string text;
    Lines expected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one line", "a", {"a"}},
      {"final break adds nothing", "a\r\n", {"a"}},
      {"CR LF, CR and LF", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"empty lines inside", "a\n\nb", {"a", "", "b"}},
      {"LF CR is two breaks", "a\n\rb", {"a", "", "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TIdReplyRFC reply;
    reply.SetCodeAndText(250, c.text);
    EXPECT_EQ(reply.Code(), "250");
    EXPECT_EQ(reply.Text(), c.expected);
  }
}

// A reply counts as present with either a code or some text.
TEST(IdReplyRFC, HasReplyNeedsACodeOrText) {
  TIdReplyRFC reply;
  EXPECT_FALSE(reply.HasReply());
  reply.Text().push_back("x");
  EXPECT_TRUE(reply.HasReply());
  reply.Clear();
  reply.SetCode("300");
  EXPECT_TRUE(reply.HasReply());
}

// FillText looks first for an entry whose code text equals the reply's, then for the class entry,
// e.g. "200" for 250, then for a built-in text for 1xx to 5xx. In "exact text match only", " 250"
// misses the "250" entry; with no "200" entry it falls through to the 2xx default, "Ok".
TEST(IdRepliesRFC, FillTextLooksForCodeThenClassThenDefault) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> texts;
    std::string code;
    Lines expected;
  };
  const Case cases[] = {
      {"2xx default", {}, "250", {"Ok"}},
      {"1xx default", {}, "150", {"Information"}},
      {"3xx default", {}, "354", {"Temporary Error"}},
      {"4xx default", {}, "421", {"Permanent Error"}},
      {"5xx default", {}, "550", {"Unknown Internal Error"}},
      {"no default for 7xx", {}, "700", {}},
      {"no code", {}, "", {}},
      {"class text", {{"200", "Fine"}}, "250", {"Fine"}},
      {"exact code wins", {{"200", "Fine"}, {"250", "Exact"}}, "250", {"Exact"}},
      {"exact code wins, either order", {{"250", "Exact"}, {"200", "Fine"}}, "250", {"Exact"}},
      {"class text for 7xx", {{"700", "Seven"}}, "701", {"Seven"}},
      {"several lines", {{"200", "a\nb"}}, "200", {"a", "b"}},
      {"exact text match only", {{"250", "Exact"}}, " 250", {"Ok"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TIdRepliesRFC texts;
    for (const auto &[code, text] : c.texts)
      texts.Add().SetCodeAndText(code, text);
    TIdReplyRFC reply(nullptr, &texts);
    reply.SetCode(c.code);
    reply.FillText();
    EXPECT_EQ(reply.Text(), c.expected);
  }
}

// FillText leaves existing text alone, and a reply bound to no reply texts gets none.
TEST(IdRepliesRFC, FillTextLeavesAReplyWithText) {
  TIdRepliesRFC texts;
  texts.Add().SetCodeAndText("250", "Exact");
  TIdReplyRFC reply(nullptr, &texts);
  reply.SetCodeAndText("250", "mine");
  reply.FillText();
  EXPECT_EQ(reply.Text(), Lines{"mine"});

  TIdReplyRFC unbound;
  unbound.SetCode("250");
  unbound.FillText();
  EXPECT_TRUE(unbound.Text().empty()) << "without reply texts nothing fills";
}

// FindByCode compares code text exactly, so " 250" and "250" are different entries. The second
// argument skips that item. An empty code finds nothing, even with items that have no code.
TEST(IdReplies, FindByCodeComparesCodeTextExactly) {
  TIdRepliesRFC texts;
  TIdReply &padded = texts.Add();
  padded.SetCode(" 250");
  TIdReply &plain = texts.Add();
  plain.SetCode("250");
  texts.Add(); // several items without code are allowed
  texts.Add();
  EXPECT_EQ(texts.FindByCode("250"), &plain);
  EXPECT_EQ(texts.FindByCode(" 250"), &padded);
  EXPECT_EQ(texts.FindByCode("250", &plain), nullptr);
  EXPECT_EQ(texts.FindByCode(""), nullptr);
  EXPECT_EQ(texts.Count(), 4);
  EXPECT_THROW(texts.Items(4), EListError);
  EXPECT_THROW(texts.Items(-1), EListError);
}

// Within one collection a code taken by another item is refused with "Reply already exists for
// <code>", and the refused reply keeps its code and text. Re-setting an item's own code is
// accepted.
TEST(IdReplies, DuplicateCodeInACollectionIsRefused) {
  TIdRepliesRFC texts;
  texts.Add().SetCodeAndText("200", "one");
  TIdReply &second = texts.Add();
  second.SetCodeAndText("201", "two");
  EXPECT_EQ(errorOf(second, "200"), "Reply already exists for 200");
  EXPECT_EQ(second.Code(), "201");
  EXPECT_EQ(second.Text(), Lines{"two"});
  EXPECT_EQ(errorOf(texts.Items(0), "200"), "") << "its own code again is no change";

  TIdReplyRFC standalone;
  standalone.SetCode("200");
  EXPECT_EQ(standalone.Code(), "200") << "outside a collection codes may repeat";
}

// Assign copies the code by its number, so the padded " 200" arrives as "200", then copies the
// text. The target keeps its own reply-text binding.
TEST(IdReplyRFC, AssignCopiesCodeThenText) {
  TIdRepliesRFC texts;
  TIdReplyRFC help(nullptr, &texts);
  help.SetCodeAndText(100, "NO HELP IS AVAILABLE");
  TIdReplyRFC normal(nullptr, &texts);
  normal.SetCode("200");
  normal.Assign(help);
  EXPECT_EQ(normal.Code(), "100");
  EXPECT_EQ(normal.Text(), Lines{"NO HELP IS AVAILABLE"});
  EXPECT_EQ(normal.ReplyTexts(), &texts) << "the binding stays";

  TIdReplyRFC padded;
  padded.SetCodeAndText(" 200", "x");
  TIdReplyRFC target(nullptr, &texts);
  target.Assign(padded);
  EXPECT_EQ(target.Code(), "200") << "the code travels as its number";
  EXPECT_EQ(target.Text(), Lines{"x"});
  EXPECT_EQ(target.ReplyTexts(), &texts);
}

// A source with no code leaves the target with no code, not "0", so the text is formatted
// unprefixed.
TEST(IdReplyRFC, AssignFromAReplyWithoutCodeGivesNoCode) {
  TIdReplyRFC source;
  source.Text() = {"only text"};
  TIdReplyRFC target;
  target.SetCodeAndText("500", "old");
  target.Assign(source);
  EXPECT_EQ(target.Code(), "");
  EXPECT_EQ(target.Text(), Lines{"only text"});
  EXPECT_EQ(target.FormattedLines(), Lines{"only text"});
}

// From a plain source the code text is copied unchanged and then checked; "abc" is refused. The
// destination was already cleared, so after the failure rfc has no code and no text, and the later
// assigns copy that empty code.
TEST(IdReply, AssignBetweenKindsCopiesTheCodeText) {
  PlainReply plain;
  plain.SetCodeAndText(" 250", "p");
  TIdReplyRFC rfc;
  rfc.Assign(plain);
  EXPECT_EQ(rfc.Code(), " 250") << "a plain source gives its code text as is";
  EXPECT_EQ(rfc.Text(), Lines{"p"});

  PlainReply invalid;
  invalid.SetCode("abc");
  EXPECT_THROW(rfc.Assign(invalid), EIdException);
  EXPECT_EQ(rfc.Text(), Lines{}) << "the destination is cleared before its code is set";

  PlainReply back;
  back.Assign(rfc);
  EXPECT_EQ(back.Code(), "");
  rfc.Assign(rfc);
  EXPECT_EQ(rfc.Code(), "");
}

// Assign replaces the target's items with new copies that belong to the target, not shared with
// the source.
TEST(IdReplies, AssignCopiesItems) {
  TIdRepliesRFC source;
  source.Add().SetCodeAndText("200", "Fine");
  source.Add().SetCodeAndText("500", "Broken\nbadly");
  TIdRepliesRFC target;
  target.Add().SetCodeAndText("300", "gone");
  target.Assign(source);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target.Items(1).Code(), "500");
  EXPECT_EQ(target.Items(1).Text(), (Lines{"Broken", "badly"}));
  EXPECT_EQ(target.Items(0).Collection(), &target);
  EXPECT_NE(&target.Items(0), &source.Items(0));
}

// The first three characters of each line give the code, and text starts at the fifth character. A
// line of three or four characters gives one empty text line, and a blank code is accepted.
// Parsing replaces the old "500 old" content entirely.
TEST(IdReplyRFC, ParseFormattedLines) {
  struct Case {
    const char *name;
    Lines lines;
    std::string code;
    Lines text;
  };
  const Case cases[] = {
      {"two lines", {"250-first", "250 last"}, "250", {"first", "last"}},
      {"code alone", {"200"}, "200", {""}},
      {"four characters", {"200 "}, "200", {""}},
      {"nothing", {}, "", {}},
      {"blank code", {"    text"}, "", {"text"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TIdReplyRFC reply;
    reply.SetCodeAndText("500", "old");
    reply.ParseFormattedLines(c.lines);
    EXPECT_EQ(reply.Code(), c.code);
    EXPECT_EQ(reply.Text(), c.text);
  }
}

// The first three characters, "hel", are taken as the code and refused with that text in the
// message.
TEST(IdReplyRFC, ParseRefusesALineWithoutCode) {
  TIdReplyRFC reply;
  try {
    reply.ParseFormattedLines({"hello there"});
    FAIL() << "no exception";
  } catch (const EIdException &e) {
    EXPECT_STREQ(e.what(), "Reply Code is not valid: hel");
  }
}

// A line is the last one when it is shorter than four characters or its fourth character is a
// space. Any other fourth character, such as '-', 'x' or '0', means more lines follow.
TEST(IdReplyRFC, IsLastLine) {
  struct Case {
    std::string line;
    bool last;
  };
  const Case cases[] = {{"250-first", false}, {"250 last", true}, {"250", true},   {"", true},
                        {"25", true},         {"250x", false},    {"2500", false}, {"250 ", true}};
  TIdReplyRFC reply;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reply.IsLastLine(c.line), c.last);
  }
}

// The error carries the trimmed code as a number, 421, and the text lines each ended with CR LF as
// its message.
TEST(IdReplyRFC, RaiseAsErrorCarriesCodeAndText) {
  TIdReplyRFC reply;
  reply.SetCodeAndText(" 421", "busy\nlater");
  try {
    reply.RaiseAsError();
    FAIL() << "no exception";
  } catch (const EIdReplyRFCError &e) {
    EXPECT_EQ(e.ReplyErrorCode, 421);
    EXPECT_STREQ(e.what(), "busy\r\nlater\r\n");
  }
}

// DisplayName is the code, followed by a space and the first text line when there is text.
TEST(IdReply, DisplayName) {
  TIdReplyRFC reply;
  EXPECT_EQ(reply.DisplayName(), "");
  reply.SetCode("200");
  EXPECT_EQ(reply.DisplayName(), "200");
  reply.Text() = {"first", "second"};
  EXPECT_EQ(reply.DisplayName(), "200 first");
}

} // namespace
