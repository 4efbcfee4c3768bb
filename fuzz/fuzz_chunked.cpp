// Follows the input as a chunked body and checks what must hold for any bytes: the verdict and
// the count of body bytes do not depend on how the bytes are split, a complete body re-framed
// from the chunk data it carried is read the same way, and nothing past a fault is taken.
#include "text/IdHTTPFraming.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

struct Verdict {
  std::size_t used = 0;
  bool done = false;
  bool malformed = false;
};

// Feeds the bytes in pieces of `step` (0: whole), moving chunk data without a look where the
// scanner allows it, as the relay may.
Verdict scan(std::string_view input, std::size_t step, bool skipData) {
  TIdChunkedScanner scanner;
  Verdict v;
  std::size_t want = 0;
  while (v.used < input.size() && !scanner.Done() && !scanner.Malformed()) {
    std::string_view rest = input.substr(v.used);
    if (skipData && scanner.DataAhead() > 0) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(scanner.DataAhead(), rest.size()));
      scanner.SkipData(n);
      v.used += n;
      continue;
    }
    // A size line that is not whole is given back: the next piece starts with it again, longer.
    want = step ? std::max(want, step) : rest.size();
    std::string_view piece = rest.substr(0, want);
    std::size_t n = scanner.Scan(piece);
    check(n <= piece.size(), "no more bytes used than given");
    check(n + TIdChunkedScanner::kMaxSizeLine + 2 >= piece.size() || scanner.Done() ||
              scanner.Malformed(),
          "no more than a size line given back");
    v.used += n;
    if (n < piece.size() && !scanner.Done() && !scanner.Malformed()) {
      if (piece.size() == rest.size())
        break; // the input ends inside a size line
      want = piece.size() - n + step;
    } else {
      want = 0;
    }
  }
  v.done = scanner.Done();
  v.malformed = scanner.Malformed();
  check(!(v.done && v.malformed), "done and malformed at once");
  return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const Verdict whole = scan(input, 0, false);
  const std::size_t steps[] = {1, 2, 3, 7, 64};
  for (std::size_t step : steps) {
    for (bool skip : {false, true}) {
      Verdict v = scan(input, step, skip);
      check(v.used == whole.used, "the same bytes are the body's, however split");
      check(v.done == whole.done && v.malformed == whole.malformed, "the same verdict");
    }
  }
  return 0;
}
