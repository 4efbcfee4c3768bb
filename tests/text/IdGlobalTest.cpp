#include "text/IdGlobal.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

namespace {

constexpr int kDefault = -99;

struct Case {
  std::string_view text;
  int expected;
};

TEST(IdGlobal, StrToIntDefConvertsOnlyWholeNumbers) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"0", 0},
      {"8080", 8080},
      {"007", 7},
      {"   42", 42},
      {"+7", 7},
      {"-7", -7},
      {"  -5", -5},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"00000000000000000000012", 12},
      // Hexadecimal, as a 32-bit pattern.
      {"$10", 16},
      {"x1f", 31},
      {"X1F", 31},
      {"0x10", 16},
      {"0XaB", 171},
      {"$7FFFFFFF", INT_MAX},
      {"$80000000", INT_MIN},
      {"$FFFFFFFF", -1},
      {"$000000000FF", 255},
      {"-$10", -16},
      {"+$10", 16},
      {"-0x10", -16},
      {"-$FFFFFFFF", 1},
      {"-$80000000", INT_MIN},
      // Nothing of these converts.
      {"", kDefault},
      {" ", kDefault},
      {"12 ", kDefault},
      {"12a", kDefault},
      {"1e3", kDefault},
      {"\t5", kDefault},
      {"5\0"sv, kDefault},
      {"+", kDefault},
      {"-", kDefault},
      {"- 5", kDefault},
      {"--5", kDefault},
      {"+-5", kDefault},
      {"2147483648", kDefault},
      {"-2147483649", kDefault},
      {"99999999999999999999999", kDefault},
      {"$", kDefault},
      {"x", kDefault},
      {"0x", kDefault},
      {"$G", kDefault},
      {"$-1", kDefault},
      {"$ 1", kDefault},
      {"0x0x1", kDefault},
      {"$100000000", kDefault},
      {"$FFFFFFFFFFFFFFFFF", kDefault},
      {"0b101", kDefault},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text: \"" + std::string(c.text) + "\"");
    EXPECT_EQ(StrToIntDef(c.text, kDefault), c.expected);
  }
}

TEST(IdGlobal, StrToIntTrimmedIgnoresBlanksAroundTheNumber) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {" \t8080\r\n", 8080},
      {"\0\x1f -12 \x7f"sv, kDefault}, // code 127 is not a blank
      {"\0\x1f -12 \x20"sv, -12},
      {"  $1F  ", 31},
      {" 12 34 ", kDefault},
      {"\r\n", kDefault},
      {"", kDefault},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text: \"" + std::string(c.text) + "\"");
    EXPECT_EQ(StrToIntTrimmed(c.text, kDefault), c.expected);
  }
}

TEST(IdGlobal, TrimBlanksRemovesCodesUpTo32AtBothEnds) {
  using namespace std::string_view_literals;
  EXPECT_EQ(TrimBlanks("\0\t\r\n a \x01 b \x1f\x20"sv), "a \x01 b");
  EXPECT_EQ(TrimBlanks("\xA0x\x7F"), "\xA0x\x7F");
  EXPECT_EQ(TrimBlanks(" \t\r\n"), "");
  EXPECT_EQ(TrimBlanks(""), "");
}

} // namespace
