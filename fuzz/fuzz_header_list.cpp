// Fills a header list with the input's lines (split at LF) and checks what holds for any lines:
// lines stay as added, names and lookups agree, and no lookup throws. The first line doubles as a
// name to look up, so names that occur in the list are tried as well as arbitrary ones.
#include "text/IdGlobal.h"
#include "text/IdHeaderList.h"

#include "net/IdException.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

// Every byte up to space counts as blank, control characters included. The unsigned cast keeps
// bytes of 128 and above from counting.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// An empty value counts as trimmed.
bool trimmed(const std::string &value) {
  return value.empty() || (!isBlank(value.front()) && !isBlank(value.back()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines;
  // Splitting always gives at least one line: empty input gives one empty line and a trailing LF
  // adds an empty last line. So lines[0] below always exists.
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\n', start);
    lines.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }

  TIdHeaderList list;
  for (const std::string &line : lines)
    list.Add(line);
  check(list.Lines() == lines, "lines are kept exactly as added");

  const int count = static_cast<int>(list.Count());
  for (int i = 0; i < count; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const std::string name = list.NameAt(index);
    const std::string &line = list[index];
    check(name.size() <= line.size() && name.find(':') == std::string::npos,
          "a name is the text before the first colon");
    check(name.empty() ? line.find(':') == std::string::npos || line[0] == ':'
                       : line[name.size()] == ':',
          "a name ends at the first colon");
    const int found = list.FindName(name);
    // FindName returns the first line with the name, so an earlier duplicate is found before line
    // i.
    check(found >= 0 && found <= i, "a name is found at or before its own line");
    check(list.NameAt(static_cast<std::size_t>(found)) == name, "the line found has that name");

    const std::string value = list.ValueAt(i);
    check(trimmed(value), "a value has no blanks at either end");
    // A next line starting with a space or tab continues this value, so only values without such a
    // continuation are compared with their own line.
    const bool continued = index + 1 < list.Count() && !list[index + 1].empty() &&
                           (list[index + 1][0] == ' ' || list[index + 1][0] == '\t');
    if (!continued) {
      // When the name takes the whole line there is no colon, and the value must be empty.
      const std::string_view own = name.size() < line.size()
                                       ? std::string_view(line).substr(name.size() + 1)
                                       : std::string_view();
      check(value == TrimBlanks(own), "a single-line value is the line past its colon, trimmed");
    }
    (void)StrToIntTrimmed(value, -1);
  }
  // Out-of-range indexes give an empty value, whereas NameAt below must throw.
  check(list.ValueAt(-1).empty() && list.ValueAt(count).empty(), "no value outside the list");

  bool threw = false;
  try {
    (void)list.NameAt(list.Count());
  } catch (const EListError &) {
    threw = true;
  }
  check(threw, "a name outside the list is an index error");

  for (const std::string_view name :
       {std::string_view(lines[0]), std::string_view("Content-Length")}) {
    const int found = list.FindName(name);
    check(found >= -1 && found < count, "FindName gives a line or -1");
    check(list.ValueOf(name) == list.ValueAt(found), "ValueOf is ValueAt of FindName");
    check(found != -1 || list.ValueOf(name).empty(), "a missing name has an empty value");
  }
  return 0;
}
