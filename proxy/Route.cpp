#include "proxy/Route.h"

#include "net/IdException.h"
#include "net/Socket.h"
#include "proxy/HttpAnswer.h"

#include <algorithm>
#include <string_view>

namespace {

// The text of a failure for an answer's body: "Connection refused", not "Socket Error # 111".
std::string reasonOf(const std::exception &e) {
  std::string_view text = e.what();
  if (auto nl = text.find('\n'); nl != std::string_view::npos)
    text = text.substr(nl + 1);
  while (!text.empty() && text.back() == '.')
    text.remove_suffix(1);
  return std::string(text);
}

} // namespace

std::string OriginName(const TIdTCPClient &outbound) {
  return outbound.Host + ':' + std::to_string(outbound.Port);
}

void ConnectToOrigin(TIdTCPClient &outbound, TIdIOHandlerStack &client,
                     const std::vector<int> &ownPorts, int timeoutMs) {
  TIdConnectOptions &options = outbound.ConnectOptions;
  options.TimeoutMs = timeoutMs;
  options.WatchFd = client.Fd();
  options.WatchGraceMs = kAbandonGraceMs;
  // Relaying to its own port on this machine would make the proxy its own client, as many
  // times as the request (or pipelined CONNECTs) say: refused before anything is sent.
  options.CheckAddress = [&](const sockaddr_storage &address) {
    if (std::find(ownPorts.begin(), ownPorts.end(), net::addressPort(address)) != ownPorts.end() &&
        net::isLocalAddress(address))
      throw EIdHTTPProxyAnswer(508,
                               "Calvoran does not relay to itself (" + OriginName(outbound) + ").");
  };
  try {
    outbound.ConnectToHost();
  } catch (const EIdHostRequired &) {
    throw EIdHTTPProxyAnswer(400, "Calvoran needs a host name to connect to.");
  } catch (const EIdPortRequired &) {
    throw EIdHTTPProxyAnswer(400, "Calvoran needs a port from 1 to 65535.");
  } catch (const EIdConnectTimeout &) {
    std::string limit = timeoutMs % 1000 == 0 ? std::to_string(timeoutMs / 1000) + " seconds"
                                              : std::to_string(timeoutMs) + " ms";
    throw EIdHTTPProxyAnswer(504, "Calvoran could not connect to " + OriginName(outbound) +
                                      " within " + limit + ".");
  } catch (const EIdSocketError &e) {
    if (outbound.Port < 1 || outbound.Port > 65535)
      throw EIdHTTPProxyAnswer(400, "Calvoran needs a port from 1 to 65535.");
    throw EIdHTTPProxyAnswer(502, "Calvoran could not connect to " + OriginName(outbound) + ": " +
                                      reasonOf(e));
  }
}
