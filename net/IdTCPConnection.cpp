/*
 * Attaches a socket to the I/O handler and caches both endpoints' addresses, which are read once
 * and kept after close. Attach, close and interrupt share closeMutex_.
 */
#include "net/IdTCPConnection.h"

TIdTCPConnection::TIdTCPConnection(net::Socket socket, const sockaddr_storage *peer) {
  attach(std::move(socket), peer);
}

void TIdTCPConnection::attach(net::Socket socket, const sockaddr_storage *peer) {
  // Clears addresses left over from a socket attached earlier.
  binding_ = {};
  localKnown_ = peerKnown_ = false;
  if (peer && socket.valid()) {
    net::addressText(*peer, binding_.PeerIP, binding_.PeerPort);
    peerKnown_ = true;
  }
  std::lock_guard lock(closeMutex_);
  ioHandler_.Attach(std::move(socket));
}

const TIdSocketHandle &TIdTCPConnection::Binding() const {
  int fd = ioHandler_.Fd();
  // Only while a descriptor is open; afterwards the cached values are returned unchanged.
  if (fd >= 0 && !localKnown_) {
    net::socketAddress(fd, false, binding_.IP, binding_.Port);
    localKnown_ = true;
  }
  if (fd >= 0 && !peerKnown_) {
    net::socketAddress(fd, true, binding_.PeerIP, binding_.PeerPort);
    peerKnown_ = true;
  }
  return binding_;
}

void TIdTCPConnection::CloseConnection() {
  std::lock_guard lock(closeMutex_);
  ioHandler_.Close();
}

void TIdTCPConnection::Interrupt() {
  std::lock_guard lock(closeMutex_);
  ioHandler_.Interrupt();
}
