#pragma once
// One TCP connection: its I/O handler and the addresses of both ends, which stay readable after
// the connection has closed. Used by the thread that serves it, except Interrupt().
#include "net/IdIOHandlerStack.h"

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
  explicit TIdTCPConnection(net::Socket socket);
  virtual ~TIdTCPConnection() = default;
  TIdTCPConnection(const TIdTCPConnection &) = delete;
  TIdTCPConnection &operator=(const TIdTCPConnection &) = delete;

  TIdIOHandlerStack &IOHandler() { return ioHandler_; }
  const TIdSocketHandle &Binding() const { return binding_; }
  bool IsConnected() { return ioHandler_.Opened() && ioHandler_.IsConnected(); }
  // Shuts the socket down for sending and closes it; harmless when already closed.
  void CloseConnection();
  // Wakes every blocking call on this connection from another thread. Thread safe.
  void Interrupt();

protected:
  // Takes over a connected socket and reads both ends' addresses.
  void attach(net::Socket socket);

private:
  TIdIOHandlerStack ioHandler_;
  TIdSocketHandle binding_;
  std::mutex closeMutex_; // Interrupt() against CloseConnection(): never shut down a reused fd
};
