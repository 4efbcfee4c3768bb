#include "net/IdTCPServer.h"

#include "net/IdException.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Parked threads kept for the next clients; more than this many idle ones end themselves.
constexpr std::size_t kMaxIdleThreads = 64;
constexpr std::size_t kListenerStackSize = 256u << 10;

// Binds a listening socket to ip:port; an invalid socket on any failure.
net::Socket bindListener(const TIdBinding &binding, int backlog, bool shareAddress) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
  auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
  if (binding.Port < 0 || binding.Port > 65535)
    return {};
  auto port = htons(static_cast<std::uint16_t>(binding.Port));
  std::string ip = binding.IP.empty() ? "0.0.0.0" : binding.IP;
  if (::inet_pton(AF_INET, ip.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = port;
    length = sizeof in4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = port;
    length = sizeof in6;
    family = AF_INET6;
  } else {
    return {};
  }
  net::Socket s(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid())
    return {};
  int one = 1;
  // On this platform SO_REUSEADDR only lets a listener bind over connections of an earlier run
  // still in TIME_WAIT (so a restart on the same port works at once); it never lets two live
  // listeners share a port. Sharing is what ReuseSocket asks for.
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (shareAddress)
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (::bind(s.fd(), reinterpret_cast<sockaddr *>(&storage), length) != 0)
    return {};
  if (::listen(s.fd(), backlog) != 0)
    return {};
  return s;
}

void readLocalAddress(int fd, TIdBinding &binding) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
    return;
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
    ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    binding.Port = ntohs(in4.sin_port);
  } else {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    binding.Port = ntohs(in6.sin6_port);
  }
  binding.IP = text;
}

} // namespace

struct TIdTCPServer::Listener {
  net::Socket socket;
  net::Thread thread;
  // A descriptor held in reserve: when accept() fails for want of descriptors, it is freed to
  // accept and close the waiting connection, so the listener neither spins nor stalls (the
  // trick libev's documentation describes for EMFILE).
  net::Socket spare;
};

// Connection threads. Each runs one client at a time from start to end; between clients it is
// parked. Submit is called by listeners, Shutdown by the owner after the stop signal.
class TIdTCPServer::Pool {
public:
  Pool(TIdTCPServer &server, std::shared_ptr<net::StopSignal> stop)
      : server_(server), stop_(std::move(stop)) {}
  ~Pool() { Shutdown(); }

  // Throws when a needed thread cannot be started; the caller still owns nothing then.
  void Submit(std::unique_ptr<TIdContext> &context) {
    std::unique_lock lock(mutex_);
    reap(lock);
    queue_.push_back(std::move(context));
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return;
    }
    try {
      workers_.emplace_back();
      auto it = std::prev(workers_.end());
      it->thread = net::Thread([this, it] { run(it); }, net::connectionStackSize());
    } catch (...) {
      workers_.pop_back();
      context = std::move(queue_.back());
      queue_.pop_back();
      throw;
    }
  }

  void Shutdown() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      wake_.notify_all();
      all.splice(all.end(), workers_);
      finished_.clear();
    }
    all.clear(); // joins every thread
  }

private:
  struct Worker {
    net::Thread thread;
  };

  void run(std::list<Worker>::iterator self) {
    net::ScopedStopSignal scope(stop_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (queue_.empty())
        return; // closing; Shutdown joins us
      auto context = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      server_.serve(std::move(context));
      lock.lock();
      if (!closing_ && idle_ >= kMaxIdleThreads) {
        finished_.push_back(self);
        return;
      }
    }
  }

  // Joins threads that ended themselves. Their join is immediate: they have returned or are
  // about to, holding no lock we need.
  void reap(std::unique_lock<std::mutex> &lock) {
    if (finished_.empty())
      return;
    std::list<Worker> done;
    for (auto it : finished_)
      done.splice(done.end(), workers_, it);
    finished_.clear();
    lock.unlock();
    done.clear();
    lock.lock();
  }

  TIdTCPServer &server_;
  std::shared_ptr<net::StopSignal> stop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<TIdContext>> queue_;
  std::list<Worker> workers_;
  std::vector<std::list<Worker>::iterator> finished_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

TIdTCPServer::TIdTCPServer() = default;

TIdTCPServer::~TIdTCPServer() { Deactivate(); }

TIdBinding &TIdTCPServer::AddBinding() {
  bindings_.push_back(TIdBinding{"0.0.0.0", defaultPort_});
  return bindings_.back();
}

std::size_t TIdTCPServer::ContextCount() const {
  std::lock_guard lock(contextsMutex_);
  return contexts_.size();
}

void TIdTCPServer::SetActive(bool value) {
  if (value == active_)
    return;
  if (value) {
    CheckCanActivate();
    activate();
  } else {
    Deactivate();
  }
}

void TIdTCPServer::CheckCanActivate() {
  if (!OnExecute)
    throw EIdTCPNoOnExecute();
}

void TIdTCPServer::HandleClientConnect(TIdContext &context) {
  if (OnConnect)
    OnConnect(context);
}

bool TIdTCPServer::ServeOnce(TIdContext &context) {
  if (OnExecute)
    OnExecute(context);
  return context.Connection().IsConnected();
}

void TIdTCPServer::RefuseConnection(TIdIOHandlerStack &) {}

void TIdTCPServer::activate() {
  if (bindings_.empty())
    AddBinding();
  std::vector<std::unique_ptr<Listener>> listeners;
  for (auto &binding : bindings_) {
    auto listener = std::make_unique<Listener>();
    listener->socket = bindListener(binding, ListenQueue, ReuseSocket);
    if (!listener->socket.valid())
      throw EIdCouldNotBindSocket(); // the listeners bound so far close with the vector
    readLocalAddress(listener->socket.fd(), binding);
    listener->spare = net::Socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    listeners.push_back(std::move(listener));
  }
  stop_ = std::make_shared<net::StopSignal>();
  pool_ = std::make_unique<Pool>(*this, stop_);
  listeners_ = std::move(listeners);
  active_ = true;
  for (auto &listener : listeners_) {
    Listener *l = listener.get();
    listener->thread = net::Thread([this, l] { listen(*l); }, kListenerStackSize);
  }
}

void TIdTCPServer::Deactivate() {
  if (!active_)
    return;
  active_ = false;
  stop_->Signal();
  for (auto &listener : listeners_)
    listener->thread.join();
  listeners_.clear();
  {
    std::unique_lock lock(contextsMutex_);
    // shutdown, not close: close() would not wake a recv() blocked on the fd in another thread,
    // and the fd could be reused under it. Each thread closes its own connection.
    for (TIdContext *context : contexts_)
      context->Connection().Interrupt();
    contextsEmpty_.wait(lock, [&] { return contexts_.empty(); });
  }
  pool_.reset(); // joins every connection thread
  stop_.reset();
}

void TIdTCPServer::pauseListener() {
  pollfd p{stop_->fd(), POLLIN, 0};
  ::poll(&p, 1, 100);
}

void TIdTCPServer::listen(Listener &listener) {
  for (;;) {
    try {
      net::waitFor(listener.socket.fd(), POLLIN, -1, stop_.get());
    } catch (const EIdStopped &) {
      return;
    } catch (const EIdException &) {
      pauseListener();
      continue;
    }
    // Take every waiting connection before polling again: a burst must not overflow the
    // small backlog, whose overflow costs the client a one-second SYN retry.
    while (!stop_->Signalled() && acceptOne(listener)) {
    }
  }
}

bool TIdTCPServer::acceptOne(Listener &listener) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  int fd = ::accept4(listener.socket.fd(), reinterpret_cast<sockaddr *>(&peer), &peerLength,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EMFILE || err == ENFILE) {
      listener.spare.reset();
      net::Socket dropped(::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      bool closedOne = dropped.valid();
      dropped.reset();
      listener.spare = net::Socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!closedOne || !listener.spare.valid()) {
        pauseListener(); // still out of descriptors: wait a little rather than spin
        return false;
      }
      return true;
    }
    if (err == ENOBUFS || err == ENOMEM)
      pauseListener();
    return err == EINTR || err == ECONNABORTED;
  }
  std::unique_ptr<TIdContext> context;
  try {
    context = std::make_unique<TIdContext>(net::Socket(fd), &peer);
  } catch (...) {
    return true;
  }
  {
    std::lock_guard lock(contextsMutex_);
    if (MaxConnections > 0 && contexts_.size() >= static_cast<std::size_t>(MaxConnections)) {
      try {
        RefuseConnection(context->Connection().IOHandler());
      } catch (...) {
      }
      context->Connection().CloseConnection();
      return true;
    }
    contexts_.push_back(context.get());
  }
  TIdContext *raw = context.get();
  try {
    pool_->Submit(context);
  } catch (...) {
    // No thread for it: this one connection is closed and accepting goes on.
    std::lock_guard lock(contextsMutex_);
    contexts_.remove(raw);
    contextsEmpty_.notify_all();
  }
  return true;
}

void TIdTCPServer::serve(std::unique_ptr<TIdContext> context) {
  bool connected = false;
  try {
    HandleClientConnect(*context);
    connected = true;
  } catch (...) {
    // A failing connect step ends the connection without the disconnect step.
  }
  if (connected) {
    try {
      while (!stop_->Signalled() && ServeOnce(*context)) {
      }
    } catch (...) {
      // Whatever ended the loop (a closed connection, an over-long line, a failing handler)
      // ends this client silently.
    }
    try {
      if (OnDisconnect)
        OnDisconnect(*context);
    } catch (...) {
    }
  }
  context->Connection().CloseConnection();
  bool wasLast = false;
  {
    std::lock_guard lock(contextsMutex_);
    contexts_.remove(context.get());
    context.reset();
    wasLast = contexts_.empty();
    if (wasLast)
      contextsEmpty_.notify_all();
  }
  if (wasLast)
    returnFreeMemory();
}

void TIdTCPServer::returnFreeMemory() {
#ifdef __GLIBC__
  // After a burst, the bodies and buffers of hundreds of connections lie free inside the
  // allocator's per-thread heaps, which give nothing back by themselves. Once the server is idle
  // (at most once a second), hand those pages back to the system.
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now().time_since_epoch().count();
  auto last = lastTrim_.load(std::memory_order_relaxed);
  constexpr auto kInterval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
  if (now - last < kInterval.count() ||
      !lastTrim_.compare_exchange_strong(last, now, std::memory_order_relaxed))
    return;
  ::malloc_trim(0);
#endif
}
