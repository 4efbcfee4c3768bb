#include "proxy/OriginPool.h"

#include "net/IdException.h"
#include "net/IdTCPClient.h"
#include "net/Poll.h"
#include "net/Socket.h"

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

// How often the watcher looks again while connections sit idle: a close that arrives meanwhile
// is noticed within this, and a connection given back meanwhile is watched from then on.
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
  std::vector<std::unique_ptr<TIdTCPClient>> stale; // closed once the lock is released
  std::unique_ptr<TIdTCPClient> found;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point oldest = Clock::now() - std::chrono::milliseconds(limits_.IdleMs);
    for (auto it = idle_.end(); it != idle_.begin() && !found;) {
      --it;
      if (it->key != key)
        continue;
      if (it->since >= oldest && clean(*it->connection))
        found = std::move(it->connection);
      else
        stale.push_back(std::move(it->connection));
      it = idle_.erase(it);
    }
  }
  return found;
}

void TOriginPool::Give(const std::string &key, std::unique_ptr<TIdTCPClient> connection) {
  std::vector<std::unique_ptr<TIdTCPClient>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (limits_.PerKey == 0 || limits_.Total == 0 || !clean(*connection))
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
    connection->IOHandler().ReleaseBuffer(); // empty: an idle connection keeps no buffer
    idle_.push_back({key, std::move(connection), Clock::now()});
    if (!watcher_.joinable()) {
      wake_ = std::make_unique<net::StopSignal>();
      watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
  }
  changed_.notify_all();
}

void TOriginPool::Clear() {
  std::list<Idle> all;
  std::jthread watcher;
  std::unique_ptr<net::StopSignal> wake;
  {
    std::lock_guard lock(mutex_);
    all.swap(idle_);
    watcher = std::move(watcher_);
    wake = std::move(wake_);
  }
  if (watcher.joinable()) {
    watcher.request_stop();
    wake->Signal();
    changed_.notify_all();
    watcher.join();
  }
}

std::size_t TOriginPool::Size() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void TOriginPool::watch(std::stop_token stop) {
  const net::StopSignal *wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    wake = wake_.get(); // lives until this thread has been joined
  }
  std::vector<net::PollEntry> fds;
  std::vector<const TIdTCPClient *> watched;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!changed_.wait(lock, stop, [&] { return !idle_.empty(); }))
      return;
    // The wait ends at the next idle limit, or after kWatchMs to take in new connections.
    const auto limit = std::chrono::milliseconds(limits_.IdleMs);
    auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(idle_.front().since + limit - Clock::now());
    const int waitMs =
        static_cast<int>(std::clamp<long long>(wait.count(), 0, static_cast<long long>(kWatchMs)));
    fds.clear();
    watched.clear();
    for (Idle &idle : idle_) {
      fds.push_back({idle.connection->IOHandler().Fd(), net::kReadable, 0});
      watched.push_back(idle.connection.get());
    }
    lock.unlock();
    try {
      net::pollSockets(fds.data(), fds.size(), waitMs, wake);
    } catch (const EIdStopped &) {
      return;
    } catch (...) {
      // a connection closed while watched: each is looked at again below
    }
    std::vector<std::unique_ptr<TIdTCPClient>> stale;
    lock.lock();
    const Clock::time_point oldest = Clock::now() - limit;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto at = std::find(watched.begin(), watched.end(), it->connection.get());
      const bool spoke =
          at != watched.end() && fds[static_cast<std::size_t>(at - watched.begin())].got;
      if (it->since < oldest || (spoke && !clean(*it->connection))) {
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
