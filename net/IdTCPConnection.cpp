#include "net/IdTCPConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

void readAddress(const sockaddr_storage &address, std::string &ip, int &port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto &in = reinterpret_cast<const sockaddr_in &>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

} // namespace

TIdTCPConnection::TIdTCPConnection(net::Socket socket, const sockaddr_storage *peer) {
  attach(std::move(socket), peer);
}

void TIdTCPConnection::attach(net::Socket socket, const sockaddr_storage *peer) {
  binding_ = {};
  localKnown_ = peerKnown_ = false;
  if (peer && socket.valid()) {
    readAddress(*peer, binding_.PeerIP, binding_.PeerPort);
    peerKnown_ = true;
  }
  std::lock_guard lock(closeMutex_);
  ioHandler_.Attach(std::move(socket));
}

const TIdSocketHandle &TIdTCPConnection::Binding() const {
  int fd = ioHandler_.Fd();
  if (fd >= 0 && !localKnown_) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
      readAddress(address, binding_.IP, binding_.Port);
    localKnown_ = true;
  }
  if (fd >= 0 && !peerKnown_) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
      readAddress(address, binding_.PeerIP, binding_.PeerPort);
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
