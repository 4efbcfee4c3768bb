#include "text/IdHTTPFraming.h"

#include "text/IdGlobal.h"

#include <algorithm>
#include <limits>

std::optional<std::int64_t> ParseContentLength(std::string_view text) {
  text = TrimBlanks(text);
  if (text.empty())
    return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    int digit = c - '0';
    if (value > (kMax - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int> ParsePort(std::string_view text, int defaultPort) {
  if (text.empty())
    return defaultPort;
  if (text.size() > 5)
    return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535)
    return std::nullopt;
  return value;
}

bool IsHostText(std::string_view host) {
  if (host.empty() || host.size() > 253)
    return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (host.find(':') != std::string_view::npos)
    return std::all_of(host.begin(), host.end(), [&](char c) {
      return digit(c) || (HexDigitValue(c) >= 0) || c == ':' || c == '.';
    });
  return std::all_of(host.begin(), host.end(), [&](char c) {
    return digit(c) || letter(c) || c == '-' || c == '.' || c == '_';
  });
}

namespace {

// Bytes a size line's extensions and a trailer line may hold: TAB, the visible characters,
// the space and bytes from 128 up; no other control character.
bool lineByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

} // namespace

bool TIdChunkedScanner::fail(const char *why) {
  state_ = State::Malformed;
  error_ = why;
  return false;
}

bool TIdChunkedScanner::afterSize(char c) {
  if (c == '\r')
    state_ = State::SizeLF;
  else if (c == ';')
    state_ = State::SizeRest;
  else if (c == ' ' || c == '\t')
    state_ = State::SizeBlanks;
  else
    return fail("invalid chunk size");
  return true;
}

void TIdChunkedScanner::SkipData(std::uint64_t count) {
  if (state_ != State::Data)
    return;
  remaining_ -= std::min(count, remaining_);
  if (remaining_ == 0)
    state_ = State::DataCR;
}

std::size_t TIdChunkedScanner::Scan(std::string_view bytes) {
  std::size_t i = 0;
  // Where the size line being read began: a line that is not whole when the bytes run out is
  // given back, so that no byte of it is passed on before the whole line has been checked.
  std::size_t lineStart = 0;
  while (i < bytes.size()) {
    if (state_ == State::Done || state_ == State::Malformed)
      return i;
    if (state_ == State::Data) {
      std::uint64_t take = std::min<std::uint64_t>(remaining_, bytes.size() - i);
      i += static_cast<std::size_t>(take);
      SkipData(take);
      continue;
    }
    char c = bytes[i];
    bool ok = true;
    const bool sizeLine = state_ == State::SizeDigits || state_ == State::SizeBlanks ||
                          state_ == State::SizeRest || state_ == State::SizeLF;
    if (sizeLine && state_ != State::SizeLF && ++lineLength_ > kMaxSizeLine) {
      fail("chunk size line too long");
      return lineStart;
    }
    switch (state_) {
    case State::SizeDigits: {
      // Hexadecimal digits, then the CR, or extensions after a ";" (blanks may stand before it).
      // "0x10" or "1 2" is no size.
      int digit = HexDigitValue(c);
      if (digit >= 0) {
        if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4))
          ok = fail("chunk size too large");
        else
          size_ = size_ * 16 + static_cast<unsigned>(digit);
        ++digits_;
      } else if (digits_ == 0) {
        ok = fail("invalid chunk size");
      } else {
        ok = afterSize(c);
      }
      break;
    }
    case State::SizeBlanks:
      ok = afterSize(c);
      break;
    case State::SizeRest:
      if (c == '\r')
        state_ = State::SizeLF;
      else if (!lineByte(c))
        ok = fail("invalid chunk extension");
      break;
    case State::SizeLF:
      if (c != '\n') {
        ok = fail("chunk size line without CR LF");
      } else if (size_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        ok = fail("chunk size too large");
      } else if (size_ == 0) {
        state_ = State::TrailerStart;
      } else {
        remaining_ = size_;
        state_ = State::Data;
      }
      size_ = 0;
      digits_ = lineLength_ = 0;
      break;
    case State::DataCR:
      ok = c == '\r' ? (state_ = State::DataLF, true) : fail("chunk data without CR LF");
      break;
    case State::DataLF:
      ok = c == '\n' ? (state_ = State::SizeDigits, true) : fail("chunk data without CR LF");
      lineStart = i + 1;
      break;
    case State::TrailerStart:
      if (c == '\r') {
        state_ = State::FinalLF;
      } else if (c == ' ' || c == '\t' || c == ':' || !lineByte(c)) {
        ok = fail("invalid trailer line");
      } else {
        state_ = State::TrailerLine;
        sawColon_ = false;
        continue;
      }
      break;
    case State::TrailerLine:
      if (c == '\r')
        ok = sawColon_ ? (state_ = State::TrailerLF, true) : fail("invalid trailer line");
      else if (!lineByte(c))
        ok = fail("invalid trailer line");
      else if (c == ':')
        sawColon_ = true;
      break;
    case State::TrailerLF:
      ok = c == '\n' ? (state_ = State::TrailerStart, true) : fail("invalid trailer line");
      break;
    case State::FinalLF:
      ok = c == '\n' ? (state_ = State::Done, true) : fail("body end without CR LF");
      break;
    default:
      break;
    }
    if (!ok)
      return sizeLine ? lineStart : i;
    if (state_ == State::TrailerLine || state_ == State::TrailerLF ||
        state_ == State::TrailerStart || state_ == State::FinalLF) {
      if (++trailerBytes_ > kMaxHeadBytes) {
        fail("trailer section too large");
        return i;
      }
    }
    ++i;
  }
  if (state_ == State::SizeDigits || state_ == State::SizeBlanks || state_ == State::SizeRest ||
      state_ == State::SizeLF) {
    state_ = State::SizeDigits;
    size_ = 0;
    digits_ = lineLength_ = 0;
    return lineStart;
  }
  return i;
}
