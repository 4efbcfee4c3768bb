// Name look-ups on POSIX systems (glibc): getaddrinfo_a, whose request a stopping server can
// abandon while the resolver finishes it by itself.
#include "net/Platform.h"

#include "net/IdException.h"

#include <cstring>
#include <memory>
#include <netdb.h>
#include <signal.h>
#include <utility>

#if defined(__has_feature)
#define CALVORAN_HAS_FEATURE(x) __has_feature(x)
#else
#define CALVORAN_HAS_FEATURE(x) 0
#endif

namespace net {

namespace {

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
} // namespace

std::vector<ResolvedAddress> resolveName(const std::string &host, int port, const StopSignal *stop,
                                         std::chrono::steady_clock::time_point deadline) {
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

  std::vector<ResolvedAddress> found;
  for (addrinfo *ai = result.head; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
      continue;
    ResolvedAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    a.family = ai->ai_family;
    found.push_back(a);
  }
  return found;
}

} // namespace net
