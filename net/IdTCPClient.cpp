#include "net/IdTCPClient.h"

#include "net/IdException.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

#if defined(__has_feature)
#define CALVORAN_HAS_FEATURE(x) __has_feature(x)
#else
#define CALVORAN_HAS_FEATURE(x) 0
#endif

namespace {

// Delay before the next address is tried while the earlier ones are still connecting, as
// browsers do, so an address family that silently drops packets does not stall the request.
constexpr int kNextAttemptDelayMs = 250;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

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

// Owns a getaddrinfo result.
struct AddrInfoList {
  addrinfo *head = nullptr;
  ~AddrInfoList() {
    if (head)
      ::freeaddrinfo(head);
  }
};

#if !(defined(__SANITIZE_THREAD__) || CALVORAN_HAS_FEATURE(thread_sanitizer))
// One asynchronous look-up and everything the resolver reads while it runs. gai_cancel()
// cannot take back a look-up the resolver has started, and one that gets no answer runs for
// the resolver's whole time-out (seconds), so a stopping server leaves it behind: the
// completion callback holds a reference, and whichever of it and the caller lets go last frees
// the request and its result.
struct Lookup {
  std::string host, service;
  addrinfo hints{};
  gaicb request{};
  ~Lookup() {
    if (request.ar_result)
      ::freeaddrinfo(request.ar_result);
  }
};

// Runs on a thread of the resolver's once the look-up has ended.
void lookupDone(sigval value) {
  std::unique_ptr<std::shared_ptr<Lookup>>(static_cast<std::shared_ptr<Lookup> *>(value.sival_ptr));
}
#endif

// The name look-up runs asynchronously so that a server being stopped need not wait for a slow
// resolver.
std::vector<Address> resolve(const std::string &host, int port, const net::StopSignal *stop,
                             std::chrono::steady_clock::time_point deadline) {
  Address literal;
  if (literalAddress(host, port, literal))
    return {literal};

  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
#if defined(__SANITIZE_THREAD__) || CALVORAN_HAS_FEATURE(thread_sanitizer)
  // The thread sanitizer cannot follow the resolver's own helper threads (it crashes in them),
  // so its builds resolve synchronously.
  (void)stop;
  (void)deadline;
  addrinfo *found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  AddrInfoList result{found};
#else
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = service;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  auto callbackRef = std::make_unique<std::shared_ptr<Lookup>>(lookup);
  sigevent done{};
  done.sigev_notify = SIGEV_THREAD;
  done.sigev_notify_function = lookupDone;
  done.sigev_value.sival_ptr = callbackRef.get();
  gaicb *list[] = {&lookup->request};
  int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &done);
  if (rc != 0)
    throw EIdSocketError(rc, std::string("Could not resolve host: ") + ::gai_strerror(rc));
  std::shared_ptr<Lookup> *callbacks = callbackRef.release(); // the callback's now
  for (;;) {
    rc = ::gai_error(&lookup->request);
    if (rc != EAI_INPROGRESS)
      break;
    if (stop && stop->Signalled()) {
      // Not yet started: withdrawn, and the callback will never run. Started: abandoned, and
      // the callback frees it when the resolver gives up.
      if (::gai_cancel(&lookup->request) == EAI_CANCELED)
        callbackRef.reset(callbacks);
      throw EIdStopped();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (::gai_cancel(&lookup->request) == EAI_CANCELED)
        callbackRef.reset(callbacks);
      throw EIdConnectTimeout();
    }
    timespec slice{0, 50'000'000};
    ::gai_suspend(list, 1, &slice);
  }
  AddrInfoList result{std::exchange(lookup->request.ar_result, nullptr)};
#endif
  if (rc != 0)
    throw EIdSocketError(rc, std::string("Could not resolve host: ") + ::gai_strerror(rc));

  // Alternate the families, starting with the one the resolver put first.
  std::vector<Address> first, second;
  int firstFamily = result.head ? result.head->ai_family : AF_UNSPEC;
  for (addrinfo *ai = result.head; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
      continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    a.family = ai->ai_family;
    (ai->ai_family == firstFamily ? first : second).push_back(a);
  }
  std::vector<Address> ordered;
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size())
      ordered.push_back(first[i]);
    if (i < second.size())
      ordered.push_back(second[i]);
  }
  if (ordered.empty())
    throw EIdSocketError(EAI_NONAME, "Could not resolve host: no address");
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
    throw EIdSocketError(EINVAL, "Invalid port: " + std::to_string(port));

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
  int lastError = ECONNREFUSED;
  Clock::time_point nextStart = Clock::now();
  // The watched peer's close of its sending side: the connect goes on until the grace is up.
  std::optional<Clock::time_point> abandonAt;

  // Starts the next address; returns a socket only when it connected at once.
  auto startNext = [&]() -> net::Socket {
    while (next < addresses.size()) {
      const Address &a = addresses[next++];
      net::Socket s(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!s.valid()) {
        lastError = errno;
        continue;
      }
      if (::connect(s.fd(), reinterpret_cast<const sockaddr *>(&a.storage), a.length) == 0)
        return s;
      if (errno != EINPROGRESS) {
        lastError = errno;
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
    std::vector<pollfd> fds;
    for (auto &s : attempts)
      fds.push_back({s.fd(), POLLOUT, 0});
    const std::size_t watchAt = fds.size();
    if (options.WatchFd >= 0)
      fds.push_back({options.WatchFd, static_cast<short>(abandonAt ? 0 : POLLRDHUP), 0});
    if (stop)
      fds.push_back({stop->fd(), POLLIN, 0});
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
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw EIdSocketError(errno);
    }
    if (stop && (fds.back().revents & POLLIN))
      throw EIdStopped();
    if (options.WatchFd >= 0) {
      short seen = fds[watchAt].revents;
      if (seen & (POLLERR | POLLHUP | POLLNVAL))
        throw EIdConnClosedGracefully();
      if ((seen & POLLRDHUP) && !abandonAt)
        abandonAt = Clock::now() + std::chrono::milliseconds(options.WatchGraceMs);
    }
    if (n == 0 || !std::any_of(fds.begin(), fds.begin() + static_cast<std::ptrdiff_t>(watchAt),
                               [](const pollfd &p) { return p.revents != 0; })) {
      if (next < addresses.size() && Clock::now() >= nextStart)
        if (net::Socket s = startNext(); s.valid())
          return s;
      continue;
    }
    for (std::size_t i = attempts.size(); i-- > 0;) {
      if (!fds[i].revents)
        continue;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(attempts[i].fd(), SOL_SOCKET, SO_ERROR, &error, &length);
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
