#include "text/IdHeaderList.h"

#include "net/IdException.h"
#include "text/IdGlobal.h"

#include <algorithm>

namespace {

// The name/value separator is ": "; searches use it without its trailing blanks.
constexpr char kSeparator = ':';

std::string_view nameOf(std::string_view line) {
  const std::size_t at = line.find(kSeparator);
  return at == std::string_view::npos ? std::string_view() : line.substr(0, at);
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isContinuation(const std::string &line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

} // namespace

const std::string &TIdHeaderList::operator[](std::size_t index) const {
  if (index >= lines_.size())
    throw EListError(static_cast<long long>(index));
  return lines_[index];
}

std::string TIdHeaderList::NameAt(std::size_t index) const {
  std::string name(nameOf((*this)[index]));
  std::transform(name.begin(), name.end(), name.begin(), upper);
  return name;
}

int TIdHeaderList::FindName(std::string_view name) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (EqualsIgnoringCase(nameOf(lines_[i]), name))
      return static_cast<int>(i);
  }
  return -1;
}

std::string TIdHeaderList::ValueAt(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= lines_.size())
    return {};
  const auto first = static_cast<std::size_t>(index);
  const std::string &line = lines_[first];
  // Past the name and the one byte after it: the ":", or, for a line without one, its first byte.
  const std::size_t start = nameOf(line).size() + 1;
  std::string value = start < line.size() ? line.substr(start) : std::string();
  for (std::size_t next = first + 1; next < lines_.size() && isContinuation(lines_[next]); ++next) {
    std::string joined(TrimBlanks(value));
    joined += ' ';
    joined += TrimBlanks(lines_[next]);
    value = std::move(joined);
  }
  return std::string(TrimBlanks(value));
}

std::string TIdHeaderList::ValueOf(std::string_view name) const { return ValueAt(FindName(name)); }
