/*
 * Reads and inspects HTTP heads. CaptureHead reads header lines from a connection within byte and
 * line budgets, UnfoldHead joins continuation lines, and the other functions find a head's end in
 * raw bytes, parse a status code, rebuild a header block and match header names. ReadRequestHead
 * charges the request line already read against kMaxHeadBytes and kMaxHeadLines, then turns an
 * oversized head into a 431 answer.
 */
#include "proxy/HttpMessage.h"

#include "cmdserver/IdCommandHandlers.h"
#include "net/IdContext.h"
#include "net/IdIOHandlerStack.h"
#include "proxy/HttpAnswer.h"
#include "text/IdGlobal.h"
#include "text/IdHTTPFraming.h"
#include "text/IdHeaderList.h"

#include <algorithm>

void CaptureHead(TIdIOHandlerStack &io, std::vector<std::string> &lines, std::size_t maxBytes,
                 std::size_t maxLines) {
  // MaxLineLength is borrowed to cap each line at what is left of the budget, and restored on
  // every way out.
  const std::size_t lineLimit = io.MaxLineLength;
  std::size_t used = 0;
  try {
    for (;;) {
      // The CR and the LF count: a line may use what is left less its LF.
      if (used + 1 > maxBytes)
        throw EIdHeadTooLarge();
      io.MaxLineLength = maxBytes - used - 1;
      std::string line = io.ReadLine();
      // Each line is charged two more bytes for its line end; the empty line that ends the head is
      // charged too.
      used += line.size() + 2;
      if (line.empty())
        break;
      if (lines.size() >= maxLines)
        throw EIdHeadTooLarge();
      // A line starting with two dots is stored without its first dot: "..x" becomes ".x".
      if (line.size() >= 2 && line[0] == '.' && line[1] == '.')
        line.erase(0, 1);
      lines.push_back(std::move(line));
    }
  } catch (const EIdReadLnMaxLineLengthExceeded &) {
    io.MaxLineLength = lineLimit;
    throw EIdHeadTooLarge();
  } catch (...) {
    io.MaxLineLength = lineLimit;
    throw;
  }
  io.MaxLineLength = lineLimit;
}

// Compacts in place, `kept` being the next slot to fill. A line starting with a blank joins the
// previous header after one space, trimmed: "A: x", "  y" become "A: x y". A continuation straight
// after the first line is dropped.
void UnfoldHead(std::vector<std::string> &lines) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string &line = lines[i];
    std::replace(line.begin(), line.end(), '\r', ' ');
    const bool folded = i > 0 && !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!folded) {
      if (kept != i)
        lines[kept] = std::move(line);
      ++kept;
    } else if (kept > 1) {
      lines[kept - 1] += ' ';
      lines[kept - 1].append(TrimBlanks(line));
    }
  }
  lines.resize(kept);
}

// Returns the offset just past the first blank line, ending in LF or CRLF: for "A\r\n\r\nB" the LF
// at 2 is followed by CRLF, giving 5, the 'B'. npos while the head is incomplete.
std::size_t HeadEnd(std::string_view bytes) {
  for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos;
       lf = bytes.find('\n', lf + 1)) {
    std::string_view rest = bytes.substr(lf + 1);
    if (rest.starts_with('\n'))
      return lf + 2;
    if (rest.starts_with("\r\n"))
      return lf + 3;
  }
  return std::string_view::npos;
}

// Accepts only "HTTP/d.d ddd", optionally followed by a space: "HTTP/1.1 200 OK" gives 200;
// anything else, or a code below 100, gives 0.
int StatusCode(const TIdHeaderList &headers) {
  if (headers.Count() == 0)
    return 0;
  std::string_view line = headers[0];
  // "HTTP/" digit "." digit SP 3DIGIT [SP reason]
  if (line.size() < 12 || !line.starts_with("HTTP/") || line[6] != '.' || line[8] != ' ')
    return 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(line[5]) || !digit(line[7]))
    return 0;
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!digit(line[i]))
      return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ')
    return 0;
  return code < 100 ? 0 : code;
}

std::string HeaderBlock(const TIdHeaderList &headers) {
  // Reserves each line plus CRLF, and the final CRLF, so the block is built without regrowing.
  std::size_t total = 2;
  for (const auto &line : headers.Lines())
    total += line.size() + 2;
  std::string block;
  block.reserve(total);
  for (const auto &line : headers.Lines())
    block.append(line).append("\r\n");
  block.append("\r\n");
  return block;
}

// Lines that start with a blank never match, and the name is compared without the blanks around
// it.
bool IsHeader(std::string_view line, std::string_view name) {
  auto colon = line.find(':');
  return colon != std::string_view::npos &&
         EqualsIgnoringCase(TrimBlanks(line.substr(0, colon)), name) && !line.empty() &&
         line[0] != ' ' && line[0] != '\t';
}

// With no colon, min turns npos into the line's length: the whole line.
std::string_view HeaderName(std::string_view line) {
  return line.substr(0, std::min(line.find(':'), line.size()));
}

// True while every head seen is a 1xx other than 101, or is still arriving. Under 12 bytes only
// the first five are checked against "HTTP/", so "HTT" still counts as interim.
bool OnlyInterimHeads(std::string_view bytes) {
  while (!bytes.empty()) {
    // "HTTP/1.1 100": until the code is in, nothing is known yet.
    if (bytes.size() < 12)
      return std::string_view("HTTP/").starts_with(bytes.substr(0, 5));
    if (!bytes.starts_with("HTTP/") || bytes[9] != '1' || bytes.substr(9, 3) == "101")
      return false;
    auto end = bytes.find("\n\r\n");
    std::size_t skip = 3;
    // A head ends at whichever comes first, "\n\r\n" or a bare "\n\n"; `skip` is that ending's
    // length.
    if (auto bare = bytes.find("\n\n"); bare < end) {
      end = bare;
      skip = 2;
    }
    if (end == std::string_view::npos)
      return true; // an interim head still arriving
    bytes.remove_prefix(end + skip);
  }
  return true;
}

void ReadRequestHead(TIdCommand &command, TIdHeaderList &headers) {
  TIdIOHandlerStack &io = command.ClientContext->Connection().IOHandler();
  // The request line and any empty lines before it count.
  std::size_t used = std::max(io.LineBytesRead(), command.LineText.size() + 2);
  std::size_t lines = std::max<std::size_t>(io.LinesRead(), 1);
  try {
    // A request line that already uses the budget fails before any header is read.
    if (used >= kMaxHeadBytes || lines >= kMaxHeadLines)
      throw EIdHeadTooLarge();
    CaptureHead(io, headers.Lines(), kMaxHeadBytes - used, kMaxHeadLines - lines);
  } catch (const EIdHeadTooLarge &) {
    throw EIdHTTPProxyAnswer(431, "Calvoran takes request heads of up to 64 KiB and 1000 lines.");
  }
  io.ClearLineDeadline(); // the head is in
}
