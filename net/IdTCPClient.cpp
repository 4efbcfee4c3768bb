#include "net/IdTCPClient.h"

#include "net/IdException.h"
#include "net/Platform.h"
#include "net/Poll.h"
#include "net/SocketAddress.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Delay before the next address is tried while the earlier ones are still connecting, as
// browsers do, so an address family that silently drops packets does not stall the request.
constexpr int kNextAttemptDelayMs = 250;

using Address = net::ResolvedAddress;

bool literalAddress(const std::string &host, int port, Address &out) {
  auto &in4 = reinterpret_cast<sockaddr_in &>(out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof in4;
    out.family = AF_INET;
    return true;
  }
  out.storage = {};
  auto &in6 = reinterpret_cast<sockaddr_in6 &>(out.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof in6;
    out.family = AF_INET6;
    return true;
  }
  return false;
}

// The name look-up runs asynchronously so that a server being stopped need not wait for a slow
// resolver.
std::vector<Address> resolve(const std::string &host, int port, const net::StopSignal *stop) {
  Address literal;
  if (literalAddress(host, port, literal))
    return {literal};
  std::vector<Address> found = net::resolveName(host, port, stop);

  // Alternate the families, starting with the one the resolver put first.
  std::vector<Address> first, second;
  int firstFamily = found.empty() ? AF_UNSPEC : found.front().family;
  for (const Address &a : found)
    (a.family == firstFamily ? first : second).push_back(a);
  std::vector<Address> ordered;
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size())
      ordered.push_back(first[i]);
    if (i < second.size())
      ordered.push_back(second[i]);
  }
  if (ordered.empty())
    throw EIdSocketError(net::kErrorNoAddress, "Could not resolve host: no address");
  return ordered;
}

} // namespace

net::Socket connectTo(const std::string &host, int port, const net::StopSignal *stop) {
  if (host.empty())
    throw EIdHostRequired();
  if (port == 0)
    throw EIdPortRequired();
  if (port < 0 || port > 65535)
    throw EIdSocketError(net::kErrorInvalidArgument, "Invalid port: " + std::to_string(port));

  std::vector<Address> addresses = resolve(host, port, stop);
  std::vector<net::Socket> attempts;
  std::size_t next = 0;
  int lastError = net::kErrorConnectionRefused;
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextStart = Clock::now();

  // Starts the next address; returns a socket only when it connected at once.
  auto startNext = [&]() -> net::Socket {
    while (next < addresses.size()) {
      const Address &a = addresses[next++];
      int error = 0;
      net::Socket s = net::openStreamSocket(a.family, error);
      if (!s.valid()) {
        lastError = error;
        continue;
      }
      error = net::startConnect(s.fd(), a.storage, a.length);
      if (error == 0)
        return s;
      if (error > 0) {
        lastError = error;
        continue;
      }
      attempts.push_back(std::move(s));
      nextStart = Clock::now() + std::chrono::milliseconds(kNextAttemptDelayMs);
      return {};
    }
    return {};
  };

  if (net::Socket s = startNext(); s.valid())
    return s;
  for (;;) {
    if (attempts.empty()) {
      if (next >= addresses.size())
        throw EIdSocketError(lastError);
      if (net::Socket s = startNext(); s.valid())
        return s;
      continue;
    }
    if (stop && stop->Signalled())
      throw EIdStopped();
    std::vector<net::PollEntry> fds;
    for (auto &s : attempts)
      fds.push_back({s.fd(), net::kWritable, 0});
    int timeout = -1;
    if (next < addresses.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextStart - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int n = net::pollSockets(fds.data(), fds.size(), timeout, stop);
    if (n == 0) {
      if (net::Socket s = startNext(); s.valid())
        return s;
      continue;
    }
    for (std::size_t i = attempts.size(); i-- > 0;) {
      if (!fds[i].got)
        continue;
      int error = net::socketError(attempts[i].fd());
      if (error == 0 && (fds[i].got & net::kFailed))
        error = net::kErrorConnectionRefused; // failed without saying why
      if (error == 0)
        return std::move(attempts[i]); // the others close with the vector
      lastError = error;
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
      if (attempts.empty() && next < addresses.size())
        nextStart = Clock::now(); // a refusal moves on at once
    }
  }
}

void TIdTCPClient::ConnectToHost() {
  auto stop = net::currentStopSignal();
  net::Socket socket = connectTo(Host, Port, stop.get());
  attach(std::move(socket));
}
