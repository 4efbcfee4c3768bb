#pragma once
// One block of message-header lines, stored exactly as added (never split, trimmed, merged or
// reordered; duplicates stay in their order), with lookups of a header's value by its name.
// Names and values are worked out from the stored lines at each call. Not thread safe: a list
// belongs to the connection thread that made it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TIdHeaderList {
public:
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  std::size_t Count() const { return lines_.size(); }
  // Throws EListError for an index not below Count().
  const std::string &operator[](std::size_t index) const;
  void Clear() { lines_.clear(); }
  // The network layer captures into and writes from the lines directly.
  std::vector<std::string> &Lines() { return lines_; }
  const std::vector<std::string> &Lines() const { return lines_; }

  // The line's text before its first ":", letters a-z turned into capitals, nothing trimmed (a
  // blank before the ":" belongs to the name); empty for a line without ":". Throws EListError
  // for an index not below Count().
  std::string NameAt(std::size_t index) const;
  // The first line whose name equals `name`, ASCII letters compared without case and every other
  // byte exactly; -1 when none does.
  int FindName(std::string_view name) const;
  // Everything after the ":" that ends the name of line `index`, joined with the continuation
  // lines below it (those beginning with a space or TAB) by one space, blanks (codes 0 to 32)
  // trimmed. Empty for an index outside the list. Never throws.
  std::string ValueAt(int index) const;
  // ValueAt(FindName(name)): empty when no line has that name.
  std::string ValueOf(std::string_view name) const;

private:
  std::vector<std::string> lines_;
};
