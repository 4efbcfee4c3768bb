// Name look-ups on Windows. There is no getaddrinfo_a, and GetAddrInfoExW's cancellation is not
// everywhere (Wine, older systems): each look-up runs getaddrinfo on a helper thread of its own,
// with a modest stack, that owns its request together with the caller. The caller waits in
// short slices, watching the stop signal and the deadline; a stopping server (or a connect out
// of time) lets go and returns at once, and the helper, detached, frees the request when the
// resolver answers at last. It is the one thread of this layer that nobody joins: joining it
// is exactly the wait a stop must not make.
#include "net/Platform.h"

#include "net/IdException.h"
#include "net/windows/Winsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <process.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace net {

namespace {

constexpr unsigned kResolverStack = 256u << 10;

// One look-up, shared by the caller and its helper thread; whichever lets go last frees it.
struct Lookup {
  std::string host, service;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
  std::vector<ResolvedAddress> found;
};

unsigned __stdcall runLookup(void *arg) {
  std::unique_ptr<std::shared_ptr<Lookup>> owned(static_cast<std::shared_ptr<Lookup> *>(arg));
  Lookup &lookup = **owned;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo *head = nullptr;
  int rc = ::getaddrinfo(lookup.host.c_str(), lookup.service.c_str(), &hints, &head);
  std::vector<ResolvedAddress> found;
  for (addrinfo *ai = head; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
      continue;
    ResolvedAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = static_cast<socklen_t>(ai->ai_addrlen);
    a.family = ai->ai_family;
    found.push_back(a);
  }
  if (head)
    ::freeaddrinfo(head);
  {
    std::lock_guard lock(lookup.mutex);
    lookup.error = rc;
    lookup.found = std::move(found);
    lookup.finished = true;
  }
  lookup.done.notify_all();
  return 0;
}

} // namespace

std::vector<ResolvedAddress> resolveName(const std::string &host, int port, const StopSignal *stop,
                                         std::chrono::steady_clock::time_point deadline) {
  windows::startWinsock(); // before getaddrinfo
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = std::to_string(port);
  auto threadRef = std::make_unique<std::shared_ptr<Lookup>>(lookup);
  std::uintptr_t thread = ::_beginthreadex(nullptr, kResolverStack, runLookup, threadRef.get(),
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0)
    throw EIdSocketError(WSAENOBUFS, "Could not resolve host: no thread for the look-up");
  threadRef.release(); // the helper's now
  ::CloseHandle(reinterpret_cast<HANDLE>(thread));
  std::unique_lock lock(lookup->mutex);
  while (!lookup->finished) {
    if (stop && stop->Signalled())
      throw EIdStopped(); // the helper keeps its share and frees the look-up when done
    if (std::chrono::steady_clock::now() >= deadline)
      throw EIdConnectTimeout(); // likewise
    lookup->done.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (lookup->error != 0)
    throw EIdSocketError(lookup->error,
                         "Could not resolve host: " + windows::systemMessage(lookup->error));
  return std::move(lookup->found);
}

} // namespace net
