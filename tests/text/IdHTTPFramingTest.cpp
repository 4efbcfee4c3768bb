#include "text/IdHTTPFraming.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ContentLength, OnlyPlainDecimalCountsAreLengths) {
  struct Case {
    const char *text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {" 5 ", 5},
      {"\t7\r", 7},
      {"05", 5},
      {"3000000000", 3000000000LL},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x5", std::nullopt},
      {"$5", std::nullopt},
      {"x5", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"5, 5", std::nullopt},
      {"5 5", std::nullopt},
      {"5a", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseContentLength(c.text), c.expected);
  }
}

struct ChunkCase {
  const char *name;
  std::string body; // what the client sends, possibly with bytes after the body
  std::size_t used; // how many of them belong to the body (up to the fault when malformed)
  bool done;
  bool malformed;
};

// Every case fed whole, then in two pieces split at every position, then a byte at a time: the
// verdict and the count never depend on where the bytes were split. A size line is counted only
// once whole and checked, so a relay never passes on part of a malformed one.
void expectScan(const ChunkCase &c) {
  auto feed = [&](std::vector<std::string_view> pieces) {
    TIdChunkedScanner scanner;
    std::size_t used = 0;
    std::string held; // the bytes of a size line not yet whole, given again with the next piece
    for (auto piece : pieces) {
      std::string bytes = held + std::string(piece);
      std::size_t n = scanner.Scan(bytes);
      used += n;
      if (scanner.Done() || scanner.Malformed())
        break;
      held = bytes.substr(n);
    }
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(scanner.Done(), c.done);
    EXPECT_EQ(scanner.Malformed(), c.malformed);
    EXPECT_EQ(scanner.Error().empty(), !c.malformed);
  };
  std::string_view all = c.body;
  feed({all});
  for (std::size_t at = 0; at <= all.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    feed({all.substr(0, at), all.substr(at)});
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < all.size(); ++i)
    bytes.push_back(all.substr(i, 1));
  feed(bytes);
}

TEST(ChunkedScanner, FindsTheEndOrTheFaultWhereverTheBytesAreSplit) {
  const std::string good = "5\r\nhello\r\n0\r\n\r\n";
  const std::string big = "A\r\n0123456789\r\n";
  const ChunkCase cases[] = {
      {"one chunk, then bytes after the body", good + "NEXT", good.size(), true, false},
      {"extensions", "5;name=value\r\nhello\r\n0;last\r\n\r\n", 31, true, false},
      {"quoted extension", "5 ; a=\"b c\"\r\nhello\r\n0\r\n\r\n", 25, true, false},
      {"upper-case size and leading zeros", big + "0005\r\nhello\r\n000\r\n\r\n", 35, true, false},
      {"trailers", "0\r\nX-Sum: 1\r\nY:2\r\n\r\nZ", 20, true, false},
      {"incomplete data", "5\r\nhel", 6, false, false},
      {"incomplete size line", "5\r\nhello\r\n1;a", 10, false, false},
      {"blanks before the line end", "5 \t\r\nhello\r\n0\r\n\r\n", 17, true, false},
      {"incomplete last chunk", "0\r\n", 3, false, false},
      {"incomplete trailer", "0\r\nX: 1", 7, false, false},
      {"not a size", "g\r\n", 0, false, true},
      {"no size", "\r\nhello", 0, false, true},
      {"negative size", "-5\r\n", 0, false, true},
      {"hexadecimal prefix", "0x10\r\n", 0, false, true},
      {"size after a good chunk, then a letter", "5\r\nhello\r\n1g\r\n", 10, false, true},
      {"two numbers", "1 2\r\nx\r\n", 0, false, true},
      {"bare LF after the size", "5\nhello\r\n", 0, false, true},
      {"data longer than its size", "5\r\nhelloX\r\n", 8, false, true},
      {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", 8, false, true},
      {"control character in an extension", "5;\x01\r\n", 0, false, true},
      {"size over 63 bits", "8000000000000000\r\n", 0, false, true},
      {"size over 64 bits", "10000000000000000\r\n", 0, false, true},
      {"trailer line without a colon", "0\r\nbad line\r\n\r\n", 11, false, true},
      {"folded trailer line", "0\r\n folded: x\r\n\r\n", 3, false, true},
      {"last line without LF", "0\r\n\r\r", 4, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expectScan(c);
  }
}

TEST(ChunkedScanner, RefusesOverLongSizeLinesAndTrailers) {
  TIdChunkedScanner line;
  std::string longLine = "5;" + std::string(TIdChunkedScanner::kMaxSizeLine, 'a');
  EXPECT_LT(line.Scan(longLine), longLine.size());
  EXPECT_TRUE(line.Malformed());

  TIdChunkedScanner trailers;
  std::string many = "0\r\n";
  while (many.size() <= kMaxHeadBytes)
    many += "X-Filler: " + std::string(100, 'x') + "\r\n";
  EXPECT_LT(trailers.Scan(many), many.size());
  EXPECT_TRUE(trailers.Malformed());
}

TEST(ChunkedScanner, DataCanBeMovedWithoutALook) {
  TIdChunkedScanner scanner;
  ASSERT_EQ(scanner.Scan("100000\r\n"), 8u);
  EXPECT_EQ(scanner.DataAhead(), 0x100000u);
  scanner.SkipData(0x100000 - 3);
  EXPECT_EQ(scanner.DataAhead(), 3u);
  EXPECT_EQ(scanner.Scan("abc\r\n0\r\n\r\n"), 10u);
  EXPECT_TRUE(scanner.Done());
}

} // namespace
