#pragma once
// The figures of a window's status line since the proxy was first started: clients connected
// now, requests served, and bytes in (from origins: answer bodies and a tunnel's bytes from its
// origin) and out (to origins: request bodies and a tunnel's bytes from its client). The
// proxy's connection threads feed it through the log events (assignLogEvents); any thread may
// read it. A request's bytes count once it has ended, a tunnel's too. Thread safe.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct TIdBinding;
struct TIdRequestDone;

class ProxyStats {
public:
  struct Figures {
    std::int64_t clientsNow = 0;
    std::int64_t requests = 0;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
  };

  void clientConnected() { clients_.fetch_add(1, std::memory_order_relaxed); }
  void clientDisconnected() { clients_.fetch_sub(1, std::memory_order_relaxed); }
  void requestDone(const TIdRequestDone &request);
  Figures figures() const;

private:
  std::atomic<std::int64_t> clients_{0};
  std::atomic<std::int64_t> requests_{0};
  std::atomic<std::int64_t> bytesIn_{0};
  std::atomic<std::int64_t> bytesOut_{0};
};

// The status line: "Listening on 0.0.0.0:8080 and [::]:8080 · 2 clients now · 154 requests ·
// 12.5 MB in, 1.1 MB out" (in UTF-8); "Not listening · ..." when the proxy is stopped
// (`listening` false).
std::string statusText(bool listening, const std::vector<TIdBinding> &bindings,
                       const ProxyStats::Figures &figures);

// The tray icon's tooltip, at most 127 characters: "Calvoran · port 8080 · 2 clients now", or
// "Calvoran · stopped".
std::string trayTipText(bool listening, int port, std::int64_t clientsNow);
