#include "app/ProxyStats.h"

#include "app/ProxyControl.h"
#include "net/IdTCPServer.h"
#include "proxy/IdHTTPProxyServer.h"

namespace {

constexpr const char *kDot = " \xC2\xB7 "; // U+00B7, in UTF-8

std::string counted(std::int64_t count, const char *one, const char *many) {
  return std::to_string(count) + (count == 1 ? one : many);
}

} // namespace

void ProxyStats::requestDone(const TIdRequestDone &request) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  std::int64_t in = request.BodyBytes;
  std::int64_t out = request.BytesSent > 0 ? request.BytesSent : 0;
  if (request.Tunnelled) {
    in = static_cast<std::int64_t>(request.Traffic.fromOrigin);
    out = static_cast<std::int64_t>(request.Traffic.fromClient);
  }
  bytesIn_.fetch_add(in > 0 ? in : 0, std::memory_order_relaxed);
  bytesOut_.fetch_add(out, std::memory_order_relaxed);
}

ProxyStats::Figures ProxyStats::figures() const {
  return {clients_.load(std::memory_order_relaxed), requests_.load(std::memory_order_relaxed),
          bytesIn_.load(std::memory_order_relaxed), bytesOut_.load(std::memory_order_relaxed)};
}

std::string statusText(bool listening, const std::vector<TIdBinding> &bindings,
                       const ProxyStats::Figures &figures) {
  std::string text = listening ? listeningLine(bindings) : "Not listening";
  text += kDot + counted(figures.clientsNow, " client now", " clients now");
  text += kDot + counted(figures.requests, " request", " requests");
  text += kDot + sizeText(figures.bytesIn) + " in, " + sizeText(figures.bytesOut) + " out";
  return text;
}

std::string trayTipText(bool listening, int port, std::int64_t clientsNow) {
  if (!listening)
    return std::string("Calvoran") + kDot + "stopped";
  return std::string("Calvoran") + kDot + "port " + std::to_string(port) + kDot +
         counted(clientsNow, " client now", " clients now");
}
