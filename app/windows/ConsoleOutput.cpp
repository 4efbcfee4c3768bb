// Standard output on Windows. A console takes UTF-16 through WriteConsoleW, whatever its code
// page; anything else (a file, a pipe) takes the UTF-8 bytes through WriteFile, with each line
// ending in CR LF as Windows programs expect in a file. There is no SIGPIPE to ignore: a pipe
// whose reader went away just fails the write.
#include "app/ConsoleOutput.h"

#include "app/windows/Wide.h"

#include <algorithm>
#include <string>
#include <windows.h>

namespace {

constexpr std::size_t kPiece = 1 << 16;

template <class Write> bool writeInPieces(std::size_t size, Write write) {
  std::size_t done = 0;
  while (done < size) {
    const DWORD piece = static_cast<DWORD>(std::min(size - done, kPiece));
    DWORD written = 0;
    if (!write(done, piece, written) || written == 0)
      return false;
    done += written;
  }
  return true;
}

} // namespace

bool writeStandardOutput(std::string_view text) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE)
    return false;
  DWORD mode = 0;
  if (GetConsoleMode(output, &mode)) {
    const std::wstring wide = widen(text);
    return writeInPieces(wide.size(), [&](std::size_t at, DWORD size, DWORD &written) {
      return WriteConsoleW(output, wide.data() + at, size, &written, nullptr) != 0;
    });
  }
  std::string lines;
  lines.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n')
      lines += '\r';
    lines += c;
  }
  return writeInPieces(lines.size(), [&](std::size_t at, DWORD size, DWORD &written) {
    return WriteFile(output, lines.data() + at, size, &written, nullptr) != 0;
  });
}
