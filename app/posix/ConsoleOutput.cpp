// Standard output on POSIX: a plain blocking write(2) on descriptor 1. The descriptor stays
// blocking, since its open file description is shared with other programs (the terminal, the
// shell's pipe) that would see a change; only the log's writer thread ever waits in it.
#include "app/ConsoleOutput.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>

bool writeStandardOutput(std::string_view text) {
  while (!text.empty()) {
    // At most PIPE_BUF bytes a call: a pipe takes each piece whole, so the lines of another
    // program writing into the same pipe never land inside ours.
    const std::size_t piece = std::min<std::size_t>(text.size(), PIPE_BUF);
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), piece);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
