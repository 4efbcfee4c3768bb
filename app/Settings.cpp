/*
 * Parses a stored port: it trims the white space, drops one leading plus, then accepts only a
 * whole decimal number that fits in an int.
 */
#include "app/Settings.h"

#include <charconv>
#include <cstdint>
#include <limits>

std::optional<int> storedPortFromText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos)
    return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (text.starts_with('+'))
    text.remove_prefix(1); // from_chars takes a minus sign only
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Parsing into 64 bits lets "3000000000" reach the range test and fail there; trailing text such
  // as "80x" leaves end short of the text's end.
  if (error != std::errc() || end != text.data() + text.size() ||
      number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(number);
}
