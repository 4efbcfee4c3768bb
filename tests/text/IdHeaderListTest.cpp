#include "text/IdHeaderList.h"

#include "net/IdException.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class IdHeaderListExample : public ::testing::Test {
protected:
  void SetUp() override {
    for (const std::string &line : lines)
      list.Add(line);
  }

  const std::vector<std::string> lines = {
      "Host: origin:8080", "content-length:  123", "X-Long: first part", "   second part",
      "\tthird",           "Content-Length: 999",  "Accept : text/html",
  };
  TIdHeaderList list;
};

TEST_F(IdHeaderListExample, KeepsLinesAsAdded) {
  EXPECT_EQ(list.Lines(), lines);
  ASSERT_EQ(list.Count(), lines.size());
  EXPECT_EQ(list[3], "   second part");
}

TEST_F(IdHeaderListExample, LooksUpFirstHeaderByName) {
  struct Case {
    const char *name;
    int index;
    const char *value;
  } const cases[] = {
      {"Content-Length", 1, "123"}, {"CONTENT-LENGTH", 1, "123"},
      {"Host", 0, "origin:8080"},   {"X-Long", 2, "first part second part third"},
      {"Accept", -1, ""}, // its name ends in a blank
      {"Accept ", 6, "text/html"},  {"Referer", -1, ""},
      {"", 3, "second part third"}, // the continuation lines have no ":", so an empty name
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("name: ") + c.name);
    EXPECT_EQ(list.FindName(c.name), c.index);
    EXPECT_EQ(list.ValueOf(c.name), c.value);
  }
}

TEST_F(IdHeaderListExample, NamesKeepBlanksAndAreCapitalised) {
  EXPECT_EQ(list.NameAt(1), "CONTENT-LENGTH");
  EXPECT_EQ(list.NameAt(6), "ACCEPT ");
  EXPECT_EQ(list.NameAt(3), "");
  EXPECT_THROW(list.NameAt(list.Count()), EListError);
  EXPECT_THROW(list[list.Count()], EListError);
}

TEST_F(IdHeaderListExample, ValueAtOutsideTheListIsEmpty) {
  EXPECT_EQ(list.ValueAt(-1), "");
  EXPECT_EQ(list.ValueAt(static_cast<int>(list.Count())), "");
  EXPECT_EQ(list.ValueAt(5), "999");
}

TEST(IdHeaderList, EmptyListFindsNothing) {
  TIdHeaderList list;
  EXPECT_EQ(list.FindName("Content-Length"), -1);
  EXPECT_EQ(list.ValueOf("Content-Length"), "");
  EXPECT_EQ(list.ValueAt(0), "");
  EXPECT_THROW(list.NameAt(0), EListError);
}

TEST(IdHeaderList, ValueOfEdges) {
  struct Case {
    const char *name;
    std::vector<std::string> lines;
    const char *expected; // ValueOf("A")
  } const cases[] = {
      {"first duplicate wins even when empty", {"A:", "a: 1"}, ""},
      {"cut at the first colon only", {"A: b: c"}, "b: c"},
      {"control characters trimmed", {std::string("A:\t\x01 v w \r\n\0", 12)}, "v w"},
      {"bytes above 127 are not blanks", {"A: \xA0v\x7F"}, "\xA0v\x7F"},
      {"continuation stops at an empty line", {"A: x", "", " y"}, "x"},
      {"continuation stops at a header", {"A: x", "B: y", " z"}, "x"},
      {"blank continuation lines", {"A: x", "  ", "\t y \t"}, "x y"},
      {"continuation of an empty value", {"A:", " y"}, "y"},
      {"a blank before the colon hides the name", {"A : x", " A: y", "A: z"}, "z"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TIdHeaderList list;
    for (const std::string &line : c.lines)
      list.Add(line);
    EXPECT_EQ(list.ValueOf("A"), c.expected);
  }
}

TEST(IdHeaderList, ValueOfLineWithoutColonDropsItsFirstByte) {
  TIdHeaderList list;
  list.Lines() = {"", "x", "xyz"};
  EXPECT_EQ(list.ValueAt(0), "");
  EXPECT_EQ(list.ValueAt(1), "");
  EXPECT_EQ(list.ValueAt(2), "yz");
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
}

} // namespace
