#include "net/IdTCPClient.h"

#include "net/IdException.h"
#include "net/Platform.h"
#include "net/Poll.h"
#include "net/SocketAddress.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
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
std::vector<Address> resolve(const std::string &host, int port, const net::StopSignal *stop,
                             std::chrono::steady_clock::time_point deadline) {
  Address literal;
  if (literalAddress(host, port, literal))
    return {literal};
  std::vector<Address> found = net::resolveName(host, port, stop, deadline);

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

net::Socket connectTo(const std::string &host, int port, const net::StopSignal *stop,
                      const TIdConnectOptions &options) {
  if (host.empty())
    throw EIdHostRequired();
  if (port == 0)
    throw EIdPortRequired();
  if (port < 0 || port > 65535)
    throw EIdSocketError(net::kErrorInvalidArgument, "Invalid port: " + std::to_string(port));

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      options.TimeoutMs < 0 ? Clock::time_point::max()
                            : Clock::now() + std::chrono::milliseconds(options.TimeoutMs);
  std::vector<Address> addresses = resolve(host, port, stop, deadline);
  if (options.CheckAddress)
    for (const Address &a : addresses)
      options.CheckAddress(a.storage);
  std::vector<net::Socket> attempts;
  std::size_t next = 0;
  int lastError = net::kErrorConnectionRefused;
  Clock::time_point nextStart = Clock::now();
  // The watched peer's close of its sending side: the connect goes on until the grace is up.
  std::optional<Clock::time_point> abandonAt;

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
    const Clock::time_point now = Clock::now();
    if (now >= deadline)
      throw EIdConnectTimeout();
    if (abandonAt && now >= *abandonAt)
      throw EIdConnClosedGracefully();
    std::vector<net::PollEntry> fds;
    for (auto &s : attempts)
      fds.push_back({s.fd(), net::kWritable, 0});
    const std::size_t watchAt = fds.size();
    if (options.WatchFd >= 0)
      fds.push_back({options.WatchFd, static_cast<short>(abandonAt ? 0 : net::kPeerClosed), 0});
    // Until the next address is due, the deadline, or the end of the watched peer's grace.
    Clock::time_point wake = deadline;
    if (next < addresses.size())
      wake = std::min(wake, nextStart);
    if (abandonAt)
      wake = std::min(wake, *abandonAt);
    int timeout = -1;
    if (wake != Clock::time_point::max())
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 1 << 30));
    int n = net::pollSockets(fds.data(), fds.size(), timeout, stop);
    if (options.WatchFd >= 0) {
      short seen = fds[watchAt].got;
      if (seen & net::kFailed)
        throw EIdConnClosedGracefully();
      if ((seen & net::kPeerClosed) && !abandonAt)
        abandonAt = Clock::now() + std::chrono::milliseconds(options.WatchGraceMs);
    }
    if (n == 0 || !std::any_of(fds.begin(), fds.begin() + static_cast<std::ptrdiff_t>(watchAt),
                               [](const net::PollEntry &p) { return p.got != 0; })) {
      if (next < addresses.size() && Clock::now() >= nextStart)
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
  net::Socket socket = connectTo(Host, Port, stop.get(), ConnectOptions);
  attach(std::move(socket));
}
