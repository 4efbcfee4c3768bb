#pragma once
// One TCP connection: its I/O handler and the addresses of both ends, which stay readable after
// the connection has closed. Used by the thread that serves it, except Interrupt().
#include "net/IdIOHandlerStack.h"
#include "net/SocketAddress.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The addresses of one socket, as the system reported them.
struct TIdSocketHandle {
  std::string IP;     // local address
  int Port = 0;       // local port
  std::string PeerIP; // dotted decimal for IPv4
  int PeerPort = 0;
};

class TIdTCPConnection {
public:
  TIdTCPConnection() = default;
  // `peer`: the peer's address as accept() reported it; without it, it is asked for on demand.
  explicit TIdTCPConnection(net::Socket socket, const sockaddr_storage *peer = nullptr);
  virtual ~TIdTCPConnection() = default;
  TIdTCPConnection(const TIdTCPConnection &) = delete;
  TIdTCPConnection &operator=(const TIdTCPConnection &) = delete;

  TIdIOHandlerStack &IOHandler() { return ioHandler_; }
  // Both ends' addresses. Read once while the connection is open (the accepted peer's address
  // is known from the start) and kept after it closes. Only the owning thread.
  const TIdSocketHandle &Binding() const;
  bool IsConnected() { return ioHandler_.Opened() && ioHandler_.IsConnected(); }
  // Shuts the socket down for sending and closes it; harmless when already closed.
  void CloseConnection();
  // Wakes every blocking call on this connection from another thread. Thread safe.
  void Interrupt();

protected:
  // Takes over a connected socket; its addresses are read when first asked for.
  void attach(net::Socket socket, const sockaddr_storage *peer = nullptr);

private:
  TIdIOHandlerStack ioHandler_;
  mutable TIdSocketHandle binding_;
  mutable bool localKnown_ = false, peerKnown_ = false;
  std::mutex closeMutex_; // Interrupt() against CloseConnection(): never shut down a reused fd
};
