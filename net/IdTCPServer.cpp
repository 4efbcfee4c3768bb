#include "net/IdTCPServer.h"

#include "net/IdException.h"
#include "net/Platform.h"
#include "net/Poll.h"

#include <chrono>
#include <deque>

namespace {

// Parked threads kept for the next clients; more than this many idle ones end themselves.
constexpr std::size_t kMaxIdleThreads = 64;

// Tries for a port shared by several bindings, each with the system's next choice.
constexpr int kSharedPortTries = 4;

// Binds a listening socket to ip:port; an invalid socket, with `error` set, on any failure.
net::Socket bindListener(const TIdBinding &binding, int backlog, bool shareAddress, int &error) {
  error = net::kErrorInvalidArgument;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (binding.Port < 0 || binding.Port > 65535 ||
      !net::addressFromText(binding.IP.empty() ? "0.0.0.0" : binding.IP, binding.Port, address,
                            length))
    return {};
  return net::bindListener(address, length, backlog, shareAddress, error);
}

} // namespace

struct TIdTCPServer::Listener {
  net::Socket socket; // non-blocking: a thread waits for it in a poll, never in accept()
  // A descriptor held in reserve: when accept() fails for want of descriptors, it is freed to
  // accept and close the waiting connection, so the listener neither spins nor stalls (the
  // trick libev's documentation describes for EMFILE).
  std::mutex spareMutex;
  net::Socket spare;
  // Guarded by the pool's mutex: whether a thread has its turn at this socket, how many wait
  // for the next turn, and their wake-up.
  bool taken = false;
  std::size_t waiting = 0;
  std::condition_variable turn;
};

// Connection threads, in turns (the leader/followers pattern): for each listener one thread at
// a time waits in poll() for a client, accepts it and serves it itself; before serving it hands
// the turn to a waiting thread, or starts one when none waits, so that accepting goes on while
// every other thread is busy. The threads without a turn sleep on a condition variable: they
// hold no descriptor (a thread blocked in accept() has already reserved the number it will
// return) and only one thread wakes per client. Deactivation signals the stop, which ends the
// poll, and Shutdown wakes the waiting threads.
class TIdTCPServer::Pool {
public:
  Pool(TIdTCPServer &server, std::shared_ptr<net::StopSignal> stop)
      : server_(server), stop_(std::move(stop)) {}
  ~Pool() { Shutdown(); }

  // The first thread of a listener. Throws when it cannot be started.
  void Start(Listener &listener) {
    std::unique_lock lock(mutex_);
    listeners_.push_back(&listener);
    spawn(listener);
  }

  // After the stop signal: wakes and joins every thread.
  void Shutdown() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (Listener *listener : listeners_)
        listener->turn.notify_all();
      all.splice(all.end(), workers_);
      all.splice(all.end(), ended_);
    }
    all.clear(); // joins every thread
  }

private:
  struct Worker {
    net::Thread thread;
  };

  // With the mutex held.
  void spawn(Listener &listener) {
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

  bool stopping() const { return closing_ || stop_->Signalled(); }

  void run(Listener &listener, std::list<Worker>::iterator self) {
    net::ScopedStopSignal scope(stop_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++listener.waiting;
      listener.turn.wait(lock, [&] { return !listener.taken || stopping(); });
      --listener.waiting;
      if (stopping())
        return; // Shutdown joins us
      listener.taken = true;
      lock.unlock();
      std::unique_ptr<TIdContext> context = server_.acceptOne(listener);
      lock.lock();
      listener.taken = false;
      if (!context) {
        if (stop_->Signalled())
          return;
        continue; // nobody there after all: the turn is still ours
      }
      // A client accepted just as the server stops is still served: its cycle ends at once.
      if (listener.waiting > 0) {
        listener.turn.notify_one();
      } else {
        try {
          spawn(listener);
        } catch (...) {
          // No thread to be had: accepting resumes when this client is done.
        }
      }
      lock.unlock();
      server_.serve(std::move(context));
      lock.lock();
      if (stopping())
        return;
      if (listener.waiting >= kMaxIdleThreads) {
        endSelf(self, lock);
        return;
      }
    }
  }

  // A surplus thread leaves the pool. It joins those that left before it, and in the same
  // turn of the lock takes its own place in the list of ended threads, for the next one to
  // leave (or Shutdown) to join: at most one ended thread keeps its stack for long, where after
  // a burst thousands would keep tens of megabytes.
  void endSelf(std::list<Worker>::iterator self, std::unique_lock<std::mutex> &lock) {
    joinEnded(lock);
    // An ended thread hands its allocator caches back only as it exits, after its client left:
    // a trim when the last client left came too early for the threads ending then. Before
    // this thread counts as ended, so that its wait for the trim holds up no join.
    if (server_.ContextCount() == 0)
      server_.returnFreeMemory();
    lock.lock();
    if (closing_)
      return; // Shutdown has taken every thread, this one too, and joins it
    std::list<Worker> before;
    before.splice(before.end(), ended_);
    ended_.splice(ended_.end(), workers_, self);
    lock.unlock();
    before.clear(); // joins them: each has returned, or is about to, holding no lock
  }

  // Joins the threads that have ended; returns with the lock released.
  void joinEnded(std::unique_lock<std::mutex> &lock) {
    std::list<Worker> before;
    before.splice(before.end(), ended_);
    lock.unlock();
    before.clear();
  }

  TIdTCPServer &server_;
  std::shared_ptr<net::StopSignal> stop_;
  std::mutex mutex_;
  std::list<Worker> workers_;
  std::vector<Listener *> listeners_;
  std::list<Worker> ended_; // threads that have left the pool, not yet joined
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
  net::tuneAllocator();
  if (bindings_.empty())
    AddBinding();
  const std::vector<TIdBinding> requested = bindings_;
  std::vector<std::unique_ptr<Listener>> listeners;
  // Bindings that ask for port 0 share the port the system chose for the first of them, so that
  // every address of the server answers on one port. That port may be taken on another address:
  // then all are bound again, with the system's next choice.
  for (int attempt = 1; listeners.size() < requested.size(); ++attempt) {
    listeners.clear(); // closes what an attempt before bound
    bindings_ = requested;
    int chosen = 0;
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
      TIdBinding &binding = bindings_[i];
      const bool shared = binding.Port == 0 && chosen != 0;
      if (shared)
        binding.Port = chosen;
      auto listener = std::make_unique<Listener>();
      int error = 0;
      listener->socket = bindListener(binding, ListenQueue, ReuseSocket, error);
      if (!listener->socket.valid()) {
        if (shared && error == net::kErrorAddressInUse && attempt < kSharedPortTries)
          break;
        const std::string failed =
            net::endpointText(binding.IP.empty() ? "0.0.0.0" : binding.IP, binding.Port);
        bindings_ = requested;
        if (i == 0)
          throw EIdCouldNotBindSocket(); // the listeners bound so far close with the vector
        throw EIdCouldNotBindSocket(failed);
      }
      net::socketAddress(listener->socket.fd(), false, binding.IP, binding.Port);
      if (requested[i].Port == 0 && chosen == 0)
        chosen = binding.Port;
      listener->spare = net::reserveDescriptor();
      listeners.push_back(std::move(listener));
    }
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
  // Ends the poll of every thread whose turn it is; from here on no client is accepted, and
  // the shutdown turns away those still arriving rather than leaving them in the backlog.
  stop_->Signal();
  for (auto &listener : listeners_)
    net::shutdownBoth(listener->socket.fd());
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
  try {
    net::pollSockets(nullptr, 0, 100, stop_.get());
  } catch (const EIdException &) {
    // stopping: no pause
  }
}

std::unique_ptr<TIdContext> TIdTCPServer::acceptOne(Listener &listener) {
  net::PollEntry entry{listener.socket.fd(), net::kReadable, 0};
  try {
    net::pollSockets(&entry, 1, -1, stop_.get());
  } catch (const EIdException &) {
    return nullptr; // stopping, or the wait failed
  }
  if (stop_->Signalled())
    return nullptr;
  sockaddr_storage peer{};
  net::AcceptFailure failure = net::AcceptFailure::kNone;
  int fd = net::acceptClient(listener.socket.fd(), peer, failure);
  if (fd < 0 && failure == net::AcceptFailure::kOutOfDescriptors && !stop_->Signalled())
    fd = acceptWithSpare(listener, peer);
  if (fd < 0) {
    if (!stop_->Signalled() && failure == net::AcceptFailure::kOther)
      pauseListener(); // out of memory or buffers and the like: wait a little rather than spin
    return nullptr;
  }
  try {
    auto context = std::make_unique<TIdContext>(net::Socket(fd), &peer);
    context->Connection().IOHandler().LineIdleTimeout = LineIdleTimeout;
    context->Connection().IOHandler().SendIdleTimeout = SendIdleTimeout;
    return context;
  } catch (...) {
    return nullptr;
  }
}

int TIdTCPServer::acceptWithSpare(Listener &listener, sockaddr_storage &peer) {
  // One thread at a time; the others wait here, asleep, while descriptors are short.
  std::lock_guard lock(listener.spareMutex);
  listener.spare.reset();
  net::AcceptFailure failure = net::AcceptFailure::kNone;
  net::Socket client(net::acceptClient(listener.socket.fd(), peer, failure));
  listener.spare = net::reserveDescriptor();
  if (!client.valid()) {
    if (!listener.spare.valid() && !stop_->Signalled())
      pauseListener(); // still out of descriptors: wait a little rather than spin
    return -1;
  }
  if (listener.spare.valid())
    return client.release(); // descriptors are free again: this client is served
  // Still none: the client is turned away at once rather than left waiting in the backlog.
  client.reset();
  listener.spare = net::reserveDescriptor();
  return -1;
}

void TIdTCPServer::serve(std::unique_ptr<TIdContext> context) {
  std::list<TIdContext *>::iterator live;
  bool refused = false;
  {
    std::lock_guard lock(contextsMutex_);
    refused = MaxConnections > 0 && contexts_.size() >= static_cast<std::size_t>(MaxConnections);
    if (!refused)
      live = contexts_.insert(contexts_.end(), context.get());
  }
  if (refused) {
    // Outside the lock: the close may wait for the peer, and every other connection thread
    // needs the lock to come or go.
    try {
      RefuseConnection(context->Connection().IOHandler());
    } catch (...) {
    }
    context->Connection().CloseConnection();
    return;
  }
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
    contexts_.erase(live);
    context.reset();
    wasLast = contexts_.empty();
    if (wasLast)
      contextsEmpty_.notify_all();
  }
  if (wasLast)
    returnFreeMemory();
}

void TIdTCPServer::returnFreeMemory() {
  if (!net::canReturnFreeMemory())
    return;
  // After a burst, the bodies and buffers of hundreds of connections lie free inside the
  // allocator's heaps, which give nothing back by themselves. Once the server is idle, hand
  // those pages back to the system; at most once a second, as a server serving one client at a
  // time is idle after each. A trim due sooner is made when the second is up, by this thread
  // (its client is done) or by the one already waiting for it, and only if still idle then.
  if (trimWaiting_.exchange(true))
    return;
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::seconds(1);
  auto due = Clock::time_point(Clock::duration(lastTrim_.load())) + kInterval;
  for (auto now = Clock::now(); now < due && !stop_->Signalled(); now = Clock::now()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    try {
      net::pollSockets(nullptr, 0, static_cast<int>(left.count()), stop_.get());
    } catch (const EIdException &) {
      break; // stopping
    }
  }
  trimWaiting_ = false; // before the count: a client that leaves after it trims by itself
  if (stop_->Signalled() || ContextCount() > 0)
    return;
  net::returnFreeMemory();
  lastTrim_ = Clock::now().time_since_epoch().count();
}
