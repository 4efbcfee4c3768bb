#include "app/LogQueue.h"

#include <utility>

bool LogQueue::push(std::string line) {
  std::lock_guard lock(mutex_);
  const bool wasEmpty = pending_.total == 0;
  ++pending_.total;
  pending_.lines.push_back(std::move(line));
  // Older lines cannot survive: a batch of more than kLogLimit lines always empties the log
  // somewhere, and at most the kLogLimit lines after the last emptying remain.
  if (pending_.lines.size() > kLogLimit)
    pending_.lines.pop_front();
  return wasEmpty;
}

LogQueue::Batch LogQueue::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, Batch{});
}

AppendPlan planAppend(std::uint64_t current, std::uint64_t total) {
  // Appending line i (from 0) makes the log current + i + 1 lines long, so the first emptying
  // comes at i = kLogLimit - current (at once when the log is already full, which the lines the
  // user interface writes itself can make it), and then every kLogLimit + 1 lines.
  const std::uint64_t first = current >= kLogLimit ? 0 : kLogLimit - current;
  if (first >= total)
    return {};
  const std::uint64_t period = kLogLimit + 1;
  const std::uint64_t last = first + (total - 1 - first) / period * period;
  return {true, last + 1};
}
