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
  net::Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

} // namespace

struct TIdTCPServer::Listener {
  net::Socket socket;
  // A descriptor held in reserve: when accept() fails for want of descriptors, it is freed to
  // accept and close the waiting connection, so the listener neither spins nor stalls (the
  // trick libev's documentation describes for EMFILE).
  std::mutex spareMutex;
  net::Socket spare;
  // Threads of the pool blocked in accept() on this socket; guarded by the pool's mutex.
  std::size_t accepting = 0;
};

// Connection threads. A thread with no client waits in accept() on its listening socket (the
// kernel wakes exactly one waiter per connection, which then serves it itself: no hand-over
// from a listener thread to a worker), and there is always one so waiting while the server
// runs. Deactivation shuts the listening sockets down, which ends every wait in accept().
class TIdTCPServer::Pool {
public:
  Pool(TIdTCPServer &server, std::shared_ptr<net::StopSignal> stop)
      : server_(server), stop_(std::move(stop)) {}
  ~Pool() { Shutdown(); }

  // The first accepting thread of a listener. Throws when it cannot be started.
  void Start(Listener &listener) {
    std::unique_lock lock(mutex_);
    spawn(listener, lock);
  }

  // After the stop signal and the listeners' shutdown: joins every thread.
  void Shutdown() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      all.splice(all.end(), workers_);
      finished_.clear();
    }
    all.clear(); // joins every thread
  }

private:
  struct Worker {
    net::Thread thread;
  };

  void spawn(Listener &listener, std::unique_lock<std::mutex> &lock) {
    reap(lock);
    if (closing_ || stop_->Signalled())
      return;
    workers_.emplace_back();
    auto it = std::prev(workers_.end());
    try {
      it->thread =
          net::Thread([this, &listener, it] { run(listener, it); }, net::connectionStackSize());
    } catch (...) {
      workers_.erase(it);
      throw;
    }
  }

  void run(Listener &listener, std::list<Worker>::iterator self) {
    net::ScopedStopSignal scope(stop_);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        ++listener.accepting;
      }
      std::unique_ptr<TIdContext> context = server_.acceptOne(listener);
      {
        std::unique_lock lock(mutex_);
        --listener.accepting;
        // A client accepted just as the server stops is still registered: it goes through its
        // cycle (which ends at once) so that it leaves the live list as every client does.
        if (stop_->Signalled() && !context)
          return; // Shutdown joins us
        if (context && listener.accepting == 0) {
          // Someone must wait for the next client while this one is served. Without a thread,
          // accepting resumes when this one is done.
          try {
            spawn(listener, lock);
          } catch (...) {
          }
        }
      }
      if (context)
        server_.serve(std::move(context));
      std::lock_guard lock(mutex_);
      if (stop_->Signalled())
        return;
      if (!closing_ && listener.accepting >= kMaxIdleThreads) {
        finished_.push_back(self);
        return;
      }
    }
  }

  // Joins threads that ended themselves: they have returned or are about to, holding no lock.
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
  std::list<Worker> workers_;
  std::vector<std::list<Worker>::iterator> finished_;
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
    net::socketAddress(listener->socket.fd(), false, binding.IP, binding.Port);
    listener->spare = net::Socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    listeners.push_back(std::move(listener));
  }
  stop_ = std::make_shared<net::StopSignal>();
  pool_ = std::make_unique<Pool>(*this, stop_);
  listeners_ = std::move(listeners);
  active_ = true;
  try {
    for (auto &listener : listeners_)
      pool_->Start(*listener);
  } catch (...) {
    Deactivate();
    throw;
  }
}

void TIdTCPServer::Deactivate() {
  if (!active_)
    return;
  active_ = false;
  stop_->Signal();
  // shutdown ends every accept() waiting on the socket; from here on no client is accepted.
  for (auto &listener : listeners_)
    ::shutdown(listener->socket.fd(), SHUT_RDWR);
  {
    std::unique_lock lock(contextsMutex_);
    // shutdown, not close: close() would not wake a recv() blocked on the fd in another thread,
    // and the fd could be reused under it. Each thread closes its own connection.
    for (TIdContext *context : contexts_)
      context->Connection().Interrupt();
    contextsEmpty_.wait(lock, [&] { return contexts_.empty(); });
  }
  pool_.reset(); // joins every connection thread
  listeners_.clear();
  stop_.reset();
}

void TIdTCPServer::pauseListener() {
  pollfd p{stop_->fd(), POLLIN, 0};
  ::poll(&p, 1, 100);
}

std::unique_ptr<TIdContext> TIdTCPServer::acceptOne(Listener &listener) {
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  // The listening socket blocks: the calling thread sleeps here until a client comes or the
  // socket is shut down.
  int fd = ::accept4(listener.socket.fd(), reinterpret_cast<sockaddr *>(&peer), &peerLength,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !stop_->Signalled())
    fd = acceptWithSpare(listener, peer);
  if (fd < 0) {
    int err = errno;
    if (!stop_->Signalled() && err != EINTR && err != ECONNABORTED && err != EAGAIN)
      pauseListener(); // ENOBUFS, ENOMEM and the like: wait a little rather than spin
    return nullptr;
  }
  std::unique_ptr<TIdContext> context;
  try {
    context = std::make_unique<TIdContext>(net::Socket(fd), &peer);
  } catch (...) {
    return nullptr;
  }
  std::lock_guard lock(contextsMutex_);
  if (MaxConnections > 0 && contexts_.size() >= static_cast<std::size_t>(MaxConnections)) {
    try {
      RefuseConnection(context->Connection().IOHandler());
    } catch (...) {
    }
    context->Connection().CloseConnection();
    return nullptr;
  }
  contexts_.push_back(context.get());
  return context;
}

int TIdTCPServer::acceptWithSpare(Listener &listener, sockaddr_storage &peer) {
  // One thread at a time; the others wait here, asleep, while descriptors are short.
  std::lock_guard lock(listener.spareMutex);
  listener.spare.reset();
  socklen_t peerLength = sizeof peer;
  int fd = ::accept4(listener.socket.fd(), reinterpret_cast<sockaddr *>(&peer), &peerLength,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  listener.spare = net::Socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (fd < 0) {
    if (!listener.spare.valid() && !stop_->Signalled())
      pauseListener(); // still out of descriptors: wait a little rather than spin
    errno = EAGAIN;
    return -1;
  }
  if (listener.spare.valid())
    return fd; // descriptors are free again: this client is served
  // Still none: the client is turned away at once rather than left waiting in the backlog.
  ::close(fd);
  listener.spare = net::Socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  errno = EAGAIN;
  return -1;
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
