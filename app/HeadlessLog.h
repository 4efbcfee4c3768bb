#pragma once
// The headless front end's log: whole lines from any thread, written to standard output in the
// order they come by one writer thread of its own. Connection threads only append to a bounded
// queue under a short lock, so none of them ever waits for the output's reader: a line that
// finds the queue full (a pipe nobody reads, a paused terminal, a stalled remote session) is
// dropped and counted, and "N log lines dropped" goes out before the next line that is taken.
// Thread safe.
#include <cstddef>
#include <memory>
#include <string>

class HeadlessLog {
public:
  // Lines the queue holds at most; beyond that, lines are dropped and counted.
  static constexpr std::size_t kQueueLimit = 256;

  HeadlessLog();
  // Hands what is queued (and the count of lines dropped) to the writer and lets it write for
  // at most kFinishMs; a writer still blocked in the output after that is left to it (see the
  // .cpp): the process is about to exit, and its exit must not wait for a stalled reader.
  ~HeadlessLog();
  HeadlessLog(const HeadlessLog &) = delete;
  HeadlessLog &operator=(const HeadlessLog &) = delete;

  // Thread safe; never waits for the output.
  void write(std::string line);

  static constexpr int kFinishMs = 1000;

private:
  struct State;
  std::shared_ptr<State> state_;
};
