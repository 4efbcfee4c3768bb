#include "text/IdGlobal.h"

#include <cstdint>

namespace {

constexpr std::uint64_t kMaxPattern = 0xFFFFFFFFu;
constexpr std::uint64_t kMaxPositive = 2147483647u;

bool isBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

} // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

int StrToIntDef(std::string_view text, int defaultValue) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ')
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size())
    return defaultValue;

  // Stops as soon as the value leaves its range, so any number of digits is safe.
  const std::uint64_t base = hex ? 16 : 10;
  const std::uint64_t limit = hex ? kMaxPattern : kMaxPositive + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit =
        hex ? HexDigitValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0)
      return defaultValue;
    value = value * base + static_cast<std::uint64_t>(digit);
    if (value > limit)
      return defaultValue;
  }

  // Unsigned arithmetic: the hexadecimal pattern and its negation wrap in 32 bits.
  std::uint32_t bits = static_cast<std::uint32_t>(value);
  if (negative)
    bits = 0u - bits;
  return static_cast<int>(static_cast<std::int32_t>(bits));
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

int StrToIntTrimmed(std::string_view text, int defaultValue) {
  return StrToIntDef(TrimBlanks(text), defaultValue);
}
