#include "app/HeadlessLog.h"

#include "app/ConsoleOutput.h"
#include "app/ProxyControl.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// Shared by the owner and the writer thread, so that a writer left blocked in the output when
// the owner goes never touches freed memory.
struct HeadlessLog::State {
  std::mutex mutex;
  std::condition_variable wake; // the writer: lines queued, or stopping
  std::condition_variable idle; // the owner: the writer has written everything and ended
  std::deque<std::string> queue;
  std::uint64_t dropped = 0;
  bool stopping = false;
  bool finished = false;

  // Under the lock: the count of dropped lines goes into the queue, ahead of what follows.
  void tellDropped() {
    if (dropped == 0)
      return;
    queue.push_back(droppedLine(dropped));
    dropped = 0;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (queue.empty())
        break; // stopping, and everything is written
      std::string text;
      for (const std::string &line : queue)
        (text += line) += '\n';
      queue.clear();
      // The output may take any time (or for ever); the connection threads keep appending
      // meanwhile, up to the limit.
      lock.unlock();
      // A reader that went away: these lines are lost, as every later one will be.
      writeStandardOutput(text);
      lock.lock();
    }
    finished = true;
    idle.notify_all();
  }
};

HeadlessLog::HeadlessLog() : state_(std::make_shared<State>()) {
  // The thread holds the state as long as it runs; see the destructor.
  std::thread([state = state_] { state->run(); }).detach();
}

HeadlessLog::~HeadlessLog() {
  std::unique_lock lock(state_->mutex);
  state_->tellDropped();
  state_->stopping = true;
  state_->wake.notify_one();
  // Detached rather than joined: on a terminal whose reader stopped, write() blocks even when
  // poll() said there was room, and nothing can wake it short of the reader. Joining would let
  // a stalled terminal keep the proxy from exiting after SIGTERM. A writer that has not finished
  // by now is left in its write() and ends with the process, which exits right after this.
  state_->idle.wait_for(lock, std::chrono::milliseconds(kFinishMs),
                        [this] { return state_->finished; });
}

void HeadlessLog::write(std::string line) {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.size() >= kQueueLimit) {
    ++state_->dropped;
    return;
  }
  state_->tellDropped();
  state_->queue.push_back(std::move(line));
  state_->wake.notify_one();
}
