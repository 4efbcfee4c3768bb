#pragma once
// The server's record of one accepted client connection: the connection and its addresses.
// Created by the connection thread that accepted it, served on that thread, freed when that
// thread is done with it.
#include "net/IdTCPConnection.h"

#include <memory>

class TIdContext {
public:
  explicit TIdContext(net::Socket socket, const sockaddr_storage *peer = nullptr);

  TIdTCPConnection &Connection() { return connection_; }
  const TIdSocketHandle &Binding() const { return connection_.Binding(); }

  // Free for the owner of the server (the proxy keeps no state here).
  void *Data = nullptr;

private:
  TIdTCPConnection connection_;
};
