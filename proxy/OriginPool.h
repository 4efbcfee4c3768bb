#pragma once
// Idle connections to origins (and parents), kept for the next request that goes the same way.
// A connection is filed under a key that says how it was reached; the relay gives one back only
// after an answer whose end was known, with nothing left over, and takes one before it connects.
// The pool decides what it keeps: at most PerKey idle connections a key and Total in all (the
// oldest go first), none idle longer than IdleMs, and none the far end has closed or written to
// while it sat idle (a thread of the pool's looks at them every second, and each is looked at
// again before it is handed out). Thread safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TIdTCPClient;

class TOriginPool {
public:
  struct TLimits {
    std::size_t PerKey = 8;
    std::size_t Total = 256;
    int IdleMs = 60000;
  };

  TOriginPool() = default;
  ~TOriginPool();
  TOriginPool(const TOriginPool &) = delete;
  TOriginPool &operator=(const TOriginPool &) = delete;

  // Applies to connections given back from here on.
  void SetLimits(TLimits limits);
  TLimits Limits() const;

  // The most recently given back connection under `key` that is still clean: not closed, no
  // bytes it was not asked for, not idle past the limit. Those found otherwise are closed on the
  // way. Null when there is none.
  std::unique_ptr<TIdTCPClient> Take(const std::string &key);

  // Keeps a connection whose last answer ended cleanly. Closed at once when the limits allow
  // none (PerKey or Total 0), or when bytes past the answer's end are buffered already.
  void Give(const std::string &key, std::unique_ptr<TIdTCPClient> connection);

  // Closes every idle connection and ends the watching thread; the pool may be used again.
  void Clear();

  // The idle connections kept now.
  std::size_t Size() const;

private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::string key;
    std::unique_ptr<TIdTCPClient> connection;
    Clock::time_point since;
  };

  void watch(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  TLimits limits_;
  std::list<Idle> idle_; // oldest first
  std::jthread watcher_; // started with the first connection kept
};
