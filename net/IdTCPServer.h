#pragma once
// The multi-threaded TCP server: bindings, one connection thread per client (a thread between
// clients takes its turn at the listening socket and serves the client it accepts itself, never
// two at once), and the connection cycle: connect step, execute loop, disconnect step.
// Configure and activate from one thread ("the owner"); the events and the virtual steps run on
// connection threads, many at a time.
#include "net/IdContext.h"
#include "net/Socket.h"
#include "net/SocketAddress.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TIdBinding {
  std::string IP = "0.0.0.0";
  int Port = 0;
};

class TIdTCPServer {
public:
  using TIdServerThreadEvent = std::function<void(TIdContext &)>;

  TIdTCPServer();
  virtual ~TIdTCPServer();
  TIdTCPServer(const TIdTCPServer &) = delete;
  TIdTCPServer &operator=(const TIdTCPServer &) = delete;

  // Owner only, while inactive. A new binding starts with DefaultPort(); after a bind the
  // binding holds the actual local address and port (port 0 becomes the chosen port, one port
  // for every binding that asked for 0). An IPv6 binding takes IPv6 clients only: "0.0.0.0"
  // and "::" together listen on every address of both families.
  std::vector<TIdBinding> &Bindings() { return bindings_; }
  TIdBinding &AddBinding();
  int DefaultPort() const { return defaultPort_; }
  void SetDefaultPort(int port) { defaultPort_ = port; }

  bool Active() const { return active_; }
  // Activation binds every binding (an empty collection gets one on DefaultPort()) and starts
  // the listeners; a bind failure leaves the server inactive, its bindings as they were, and
  // throws EIdCouldNotBindSocket, naming the address that failed when an earlier one was bound.
  // Deactivation closes the listeners, shuts down every client and outbound connection of the
  // connection threads, and returns once every connection thread has ended. Owner only.
  // The first activation in a process also fixes the allocator's threshold for mapping large
  // blocks on their own, so that memory freed after a burst goes back to the system.
  virtual void SetActive(bool value);

  // The kernel caps the backlog at net.core.somaxconn; a burst of clients larger than the
  // backlog would wait a second or more for the retry of each dropped handshake.
  int ListenQueue = SOMAXCONN;
  int MaxConnections = 0;       // 0: no limit
  int TerminateWaitTime = 5000; // kept for completeness; deactivation never needs a time-out
  bool ReuseSocket = false;
  // Copied to each accepted client's TIdIOHandlerStack::LineIdleTimeout: milliseconds that
  // ReadLine waits for each next byte; -1, no limit.
  int LineIdleTimeout = -1;
  // Copied to each accepted client's TIdIOHandlerStack::SendIdleTimeout.
  int SendIdleTimeout = -1;

  TIdServerThreadEvent OnConnect;
  TIdServerThreadEvent OnDisconnect;
  TIdServerThreadEvent OnExecute;

  // Number of client connections being served now. Thread safe.
  std::size_t ContextCount() const;

protected:
  // Checked before activation: without OnExecute, throws EIdTCPNoOnExecute.
  virtual void CheckCanActivate();
  // Connect step: raises OnConnect.
  virtual void HandleClientConnect(TIdContext &context);
  // One pass of the execute loop; returns whether to go on. Raises OnExecute, then IsConnected.
  virtual bool ServeOnce(TIdContext &context);
  // A client refused because MaxConnections is reached; it is closed afterwards. Runs on the
  // thread that accepted it, holding no lock of the server.
  virtual void RefuseConnection(TIdIOHandlerStack &handler);

  // Most-derived destructors call this first, so no connection thread runs a virtual step of a
  // half-destroyed object.
  void Deactivate();

private:
  struct Listener;
  class Pool;

  void activate();
  // Waits for the listener (or the stop signal) and accepts one client; none on a failure or a
  // stop, or when another thread took the client first.
  std::unique_ptr<TIdContext> acceptOne(Listener &listener);
  // accept() with the reserve descriptor freed, when descriptors ran out: the client is served
  // if descriptors are free again, else closed at once. -1 when none is served.
  int acceptWithSpare(Listener &listener, sockaddr_storage &peer);
  void pauseListener();
  void returnFreeMemory();
  // Registers the client as live and runs its cycle, or refuses it when MaxConnections is
  // reached.
  void serve(std::unique_ptr<TIdContext> context);

  std::vector<TIdBinding> bindings_;
  int defaultPort_ = 0;
  bool active_ = false;

  std::shared_ptr<net::StopSignal> stop_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::unique_ptr<Pool> pool_;

  mutable std::mutex contextsMutex_;
  std::condition_variable contextsEmpty_;
  std::list<TIdContext *> contexts_;
  std::atomic<long long> lastTrim_{0};
  std::atomic<bool> trimWaiting_{false}; // a thread waits to give memory back
};
