#include "proxy/OriginPool.h"

#include "net/IdTCPClient.h"
#include "net/Poll.h"

#include <algorithm>
#include <vector>

namespace {

// Whether an idle connection can still carry a request: the far end has neither closed it nor
// sent anything (an idle connection has nothing to say; what it sent unasked would be read as
// the next answer).
bool clean(TIdTCPClient &connection) {
  TIdIOHandlerStack &io = connection.IOHandler();
  if (!io.Opened() || io.InputBufferSize() > 0)
    return false;
  net::PollEntry entry{io.Fd(), net::kReadable, 0};
  try {
    return net::pollSockets(&entry, 1, 0, nullptr) == 0;
  } catch (...) {
    return false;
  }
}

// How often the watcher looks at the idle connections: a close that arrives meanwhile is noticed
// within this (and a connection that went stale is never handed out in any case).
constexpr int kWatchMs = 1000;

} // namespace

TOriginPool::~TOriginPool() { Clear(); }

void TOriginPool::SetLimits(TLimits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

TOriginPool::TLimits TOriginPool::Limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

std::unique_ptr<TIdTCPClient> TOriginPool::Take(const std::string &key) {
  // The newest of the key, looked at outside the lock (the look is a system call); a stale one
  // is closed and the next newest looked at.
  for (;;) {
    std::unique_ptr<TIdTCPClient> found;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point oldest = Clock::now() - std::chrono::milliseconds(limits_.IdleMs);
      for (auto it = idle_.end(); it != idle_.begin();) {
        --it;
        if (it->key != key)
          continue;
        const bool young = it->since >= oldest;
        found = std::move(it->connection);
        idle_.erase(it);
        if (!young)
          found.reset(); // closed here: idle connections have nothing to linger for
        break;
      }
    }
    if (!found || clean(*found))
      return found;
  }
}

void TOriginPool::Give(const std::string &key, std::unique_ptr<TIdTCPClient> connection) {
  std::vector<std::unique_ptr<TIdTCPClient>> dropped;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Bytes past the answer's end are already buffered, or not: anything later is seen by the
    // watcher's look or by the one before the connection is handed out.
    if (limits_.PerKey == 0 || limits_.Total == 0 || connection->IOHandler().InputBufferSize() > 0)
      return;
    std::size_t sameKey = 0;
    for (const Idle &idle : idle_)
      sameKey += idle.key == key;
    // The oldest of the key gives way, then the oldest of all.
    for (auto it = idle_.begin(); it != idle_.end() && sameKey >= limits_.PerKey;) {
      if (it->key == key) {
        dropped.push_back(std::move(it->connection));
        it = idle_.erase(it);
        --sameKey;
      } else {
        ++it;
      }
    }
    while (idle_.size() >= limits_.Total) {
      dropped.push_back(std::move(idle_.front().connection));
      idle_.pop_front();
    }
    wake = idle_.empty(); // the watcher waits for a first connection, and only then
    idle_.push_back({key, std::move(connection), Clock::now()});
    if (!watcher_.joinable())
      watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  if (wake)
    changed_.notify_all();
}

void TOriginPool::Clear() {
  std::list<Idle> all;
  std::jthread watcher;
  {
    std::lock_guard lock(mutex_);
    all.swap(idle_);
    watcher = std::move(watcher_);
  }
  if (watcher.joinable()) {
    watcher.request_stop(); // wakes its waits on changed_
    watcher.join();
  }
}

std::size_t TOriginPool::Size() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void TOriginPool::watch(std::stop_token stop) {
  // A look at every idle connection now and then, none of them waited on: a wait would wake at
  // the answer of each connection taken from the pool meanwhile.
  std::vector<net::PollEntry> fds;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!changed_.wait(lock, stop, [&] { return !idle_.empty(); }))
      return;
    const auto limit = std::chrono::milliseconds(limits_.IdleMs);
    const auto wait = std::min<Clock::duration>(idle_.front().since + limit - Clock::now(),
                                                std::chrono::milliseconds(kWatchMs));
    if (changed_.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested())
      return;
    // The look does not wait, so the list stays as it is under the lock: entry i is fds[i].
    fds.clear();
    for (Idle &idle : idle_)
      fds.push_back({idle.connection->IOHandler().Fd(), net::kReadable, 0});
    std::vector<std::unique_ptr<TIdTCPClient>> stale;
    try {
      net::pollSockets(fds.data(), fds.size(), 0, nullptr);
    } catch (...) {
      fds.clear(); // nothing learned: the idle limit alone decides this time
    }
    const Clock::time_point oldest = Clock::now() - limit;
    std::size_t index = 0;
    for (auto it = idle_.begin(); it != idle_.end(); ++index) {
      const bool spoke = index < fds.size() && fds[index].got;
      if (it->since < oldest || spoke) {
        stale.push_back(std::move(it->connection));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    stale.clear();
    lock.lock();
  }
}
