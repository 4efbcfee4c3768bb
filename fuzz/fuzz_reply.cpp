// Replies received from a peer: parsing arbitrary lines never fails except with the system's own
// exception, and a parsed reply formats to lines that parse back to the same reply.
#include "cmdserver/IdReplyRFC.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines = splitReplyText(input);
  TIdReplyRFC reply;
  try {
    reply.ParseFormattedLines(lines);
  } catch (const EIdException &) {
    return 0; // a line without a valid code: refused, as it should be
  }
  if (!reply.Code().empty() && (reply.CodeNumber() < 100 || reply.CodeNumber() > 999))
    std::abort();
  for (const auto &line : lines)
    (void)reply.IsLastLine(line);
  // A text line holding a line break would split differently when read back.
  for (const auto &line : reply.Text())
    if (line.find_first_of("\r\n") != std::string::npos)
      std::abort();
  if (reply.CodeNumber() < 100)
    return 0;
  std::vector<std::string> formatted = reply.FormattedLines();
  TIdReplyRFC again;
  again.ParseFormattedLines(formatted);
  if (again.CodeNumber() != reply.CodeNumber())
    std::abort();
  // A reply without text formats as its code alone, which reads back as one empty line.
  std::vector<std::string> expected = reply.Text();
  if (expected.empty())
    expected.emplace_back();
  if (again.Text() != expected)
    std::abort();
  return 0;
}
