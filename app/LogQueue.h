#pragma once
// Log lines on their way from connection threads to the user-interface thread, in the order in
// which they were pushed. Any thread may push; one consumer takes everything pushed so far as a
// batch. Memory stays bounded however fast lines come: only the newest kLogLimit lines are kept
// as text, with the count of all of them, which is all the log needs (see planAppend).
// Thread safe.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// A posted line that makes the log longer than this empties it.
inline constexpr std::uint64_t kLogLimit = 30000;

class LogQueue {
public:
  struct Batch {
    // Every line pushed since the last take, in order.
    std::uint64_t total = 0;
    // The newest min(total, kLogLimit) of them, oldest first.
    std::deque<std::string> lines;
  };

  // Returns true when the queue was empty: the caller then wakes the consumer, once per batch.
  bool push(std::string line);
  Batch take();

private:
  std::mutex mutex_;
  Batch pending_;
};

// What appending `total` posted lines one by one to a log of `current` lines leaves, when each
// line that makes the log longer than kLogLimit lines empties it (that line included).
struct AppendPlan {
  // The log is emptied at least once.
  bool clear = false;
  // Index, among the `total` lines, of the first line that stays in the log after the last
  // emptying (0 without one); lines from there on are appended.
  std::uint64_t firstKept = 0;
};
AppendPlan planAppend(std::uint64_t current, std::uint64_t total);
