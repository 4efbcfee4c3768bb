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

void TIdChunkedScanner::SkipData(std::uint64_t count) {
  if (state_ != State::Data)
    return;
  remaining_ -= std::min(count, remaining_);
  if (remaining_ == 0)
    state_ = State::DataCR;
}

std::size_t TIdChunkedScanner::Scan(std::string_view bytes) {
  std::size_t i = 0;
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
    switch (state_) {
    case State::SizeDigits: {
      int digit = HexDigitValue(c);
      if (digit >= 0) {
        if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
          ok = fail("chunk size too large");
        } else {
          size_ = size_ * 16 + static_cast<unsigned>(digit);
          ++digits_;
          ok = ++lineLength_ <= kMaxSizeLine || fail("chunk size line too long");
        }
      } else if (digits_ == 0) {
        ok = fail("invalid chunk size");
      } else {
        state_ = State::SizeRest;
        continue; // this byte belongs to the rest of the line
      }
      break;
    }
    case State::SizeRest:
      if (c == '\r')
        state_ = State::SizeLF;
      else if (!lineByte(c))
        ok = fail("invalid chunk extension");
      else if (++lineLength_ > kMaxSizeLine)
        ok = fail("chunk size line too long");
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
      return i;
    if (state_ == State::TrailerLine || state_ == State::TrailerLF ||
        state_ == State::TrailerStart || state_ == State::FinalLF) {
      if (++trailerBytes_ > kMaxHeadBytes) {
        fail("trailer section too large");
        return i;
      }
    }
    ++i;
  }
  return i;
}
