/*
 * Opens the outbound connection for a client's target and keeps the Via loop guard. OpenRoute
 * checks the host text, then either connects straight to the target through connectWithin, or
 * connects to the parent proxy. For a stream or a SOCKS5 parent it then runs the parent's
 * handshake through a ParentReader and renames the connection after the target. connectWithin
 * turns each connect failure into the status answer the client gets, and its address check uses
 * ReachesOwnEndpoint to refuse the proxy's own listening endpoints. RouteKindFor and PoolKey reach
 * the same routing decision without connecting, and ForwardedLines and RefuseLoop write and check
 * the Via token that NewViaToken makes.
 */
#include "proxy/Route.h"

#include "net/IdException.h"
#include "net/Poll.h"
#include "net/Socket.h"
#include "net/SocketAddress.h"
#include "proxy/HttpAnswer.h"
#include "proxy/HttpMessage.h"
#include "text/IdGlobal.h"
#include "text/IdHTTPFraming.h"
#include "text/IdHeaderList.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// The text of a failure for an answer's body: "Connection refused", not "Socket Error # 111".
std::string reasonOf(const std::exception &e) {
  // Keeps only what follows the first newline (text without one is kept whole) and drops trailing
  // periods, so the answer's own closing "." is not doubled.
  std::string_view text = e.what();
  if (auto nl = text.find('\n'); nl != std::string_view::npos)
    text = text.substr(nl + 1);
  while (!text.empty() && text.back() == '.')
    text.remove_suffix(1);
  return std::string(text);
}

// 5000 gives "5 seconds" and 2500 gives "2500 ms": only whole seconds are written as seconds.
std::string limitText(int timeoutMs) {
  return timeoutMs % 1000 == 0 ? std::to_string(timeoutMs / 1000) + " seconds"
                               : std::to_string(timeoutMs) + " ms";
}

// The family and address bytes (4 of them for IPv4) of a socket address; an IPv4-mapped IPv6
// address is the IPv4 address it carries, as a connection to it goes there. Family 0 for
// other families.
struct HostAddress {
  int family = 0;
  // An IPv4 address fills only the first four bytes and leaves the rest zero, so the defaulted ==
  // and unspecified() can compare all 16 bytes whatever the family.
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const HostAddress &) const = default;
  bool unspecified() const { return bytes == decltype(bytes){}; }
};

HostAddress hostAddressOf(const sockaddr_storage &address) {
  HostAddress host;
  if (address.ss_family == AF_INET) {
    host.family = AF_INET;
    std::memcpy(host.bytes.data(), &reinterpret_cast<const sockaddr_in &>(address).sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const std::uint8_t *>(
        &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
    constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(in6, kMapped, sizeof kMapped) == 0) {
      host.family = AF_INET;
      std::memcpy(host.bytes.data(), in6 + 12, 4);
    } else {
      host.family = AF_INET6;
      std::memcpy(host.bytes.data(), in6, 16);
    }
  }
  return host;
}

// Rebuilds a socket address for isLocal. Any family other than AF_INET is built as IPv6, and the
// port goes in network byte order.
sockaddr_storage socketAddressOf(const HostAddress &host, int port) {
  sockaddr_storage address{};
  const auto networkPort = htons(static_cast<std::uint16_t>(port));
  if (host.family == AF_INET) {
    auto &in4 = reinterpret_cast<sockaddr_in &>(address);
    in4.sin_family = AF_INET;
    in4.sin_port = networkPort;
    std::memcpy(&in4.sin_addr, host.bytes.data(), 4);
  } else {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = networkPort;
    std::memcpy(&in6.sin6_addr, host.bytes.data(), 16);
  }
  return address;
}

// `what` names the far end in messages: "" for an origin, "its parent proxy " for a parent.
void connectWithin(TIdTCPClient &outbound, TIdIOHandlerStack &client,
                   const std::vector<TOwnEndpoint> &own, int timeoutMs, const std::string &what) {
  // The connect watches the client's socket with the grace of kAbandonGraceMs, so a client that
  // leaves ends the connect instead of waiting out the timeout.
  TIdConnectOptions &options = outbound.ConnectOptions;
  options.TimeoutMs = timeoutMs;
  options.WatchFd = client.Fd();
  options.WatchGraceMs = kAbandonGraceMs;
  // Relaying to where it listens would make the proxy its own client, as many times as the
  // request (or pipelined CONNECTs) say: refused before anything is sent. Another server on
  // another address of this machine with the same port is no loop.
  options.CheckAddress = [&](const sockaddr_storage &address) {
    // Throwing here refuses the address with a 508 before anything is sent to it.
    if (ReachesOwnEndpoint(address, own))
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
    // `what` goes right before the name: "connect to example.com:443" for an origin, "connect to
    // its parent proxy host:port" for a parent.
    throw EIdHTTPProxyAnswer(504, "Calvoran could not connect to " + what + OriginName(outbound) +
                                      " within " + limitText(timeoutMs) + ".");
  } catch (const EIdSocketError &e) {
    // A socket error on a port outside 1..65535 is reported as the bad port (400), not as an
    // unreachable origin.
    if (outbound.Port < 1 || outbound.Port > 65535)
      throw EIdHTTPProxyAnswer(400, "Calvoran needs a port from 1 to 65535.");
    throw EIdHTTPProxyAnswer(502, "Calvoran could not connect to " + what + OriginName(outbound) +
                                      ": " + reasonOf(e));
  }
}

// Standard base64 with "=" padding. For "ab", group is 0x616200, whose sextets 24, 22 and 8 give
// "YWI", and the missing third byte gives "=": "YWI=".
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size())
      group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

std::string authorizationLine(const TUpstream &parent) {
  // The user and password are joined by ":" and encoded together, the form of a Basic credential.
  return "Proxy-Authorization: Basic " + base64(parent.user() + ':' + parent.password()) + "\r\n";
}

std::string viaLine(const std::string &token) { return "Via: 1.0 calvoran-" + token + "\r\n"; }

// The parent's side of a handshake: reads what it sends within the route's deadline, while the
// client is watched as during the connect.
class ParentReader {
public:
  // Holds references only: the handlers, the upstream and the reader must outlive its use within
  // one handshake.
  ParentReader(TIdIOHandlerStack &parent, TIdIOHandlerStack &client, const TUpstream &upstream,
               Clock::time_point deadline, int timeoutMs)
      : parent_(parent), client_(client), upstream_(upstream), deadline_(deadline),
        timeoutMs_(timeoutMs) {}

  // Until at least `count` bytes are buffered.
  std::string_view need(std::size_t count, const char *during) {
    // Leaves the bytes in the buffer; the caller consumes them once it has read them.
    while (parent_.InputBufferSize() < count)
      more(during);
    return parent_.Buffered().substr(0, count);
  }

  // Until the buffer holds a whole head (up to the empty line); its length with the empty line.
  std::size_t head() {
    for (;;) {
      // Each round looks for the empty line in everything buffered so far, so a head split over
      // many reads is still found.
      std::string_view bytes = parent_.Buffered();
      if (auto end = HeadEnd(bytes); end != std::string_view::npos)
        return end;
      if (bytes.size() > kMaxHeadBytes)
        fail("answered the CONNECT with a head over 64 KiB");
      more("the CONNECT");
    }
  }

  // Messages read "Calvoran's parent proxy <address> <what>." with a default status of 502;
  // handshake failures other than timeouts and loops end here.
  [[noreturn]] void fail(const std::string &what, int status = 502) const {
    throw EIdHTTPProxyAnswer(status,
                             "Calvoran's parent proxy " + upstream_.Address() + ' ' + what + '.');
  }

private:
  void more(const char *during) {
    // Returns as soon as the buffer has grown past this size, that is, after at least one new
    // byte.
    const std::size_t before = parent_.InputBufferSize();
    net::PollEntry fds[2] = {{parent_.Fd(), net::kReadable, 0},
                             {client_.Fd(), net::kPeerClosed, 0}};
    for (;;) {
      // The wait ends at the earlier of the route's deadline and the end of the client's grace,
      // when the client has half-closed.
      Clock::time_point wake = abandonAt_ ? std::min(deadline_, *abandonAt_) : deadline_;
      // With no deadline, each poll waits up to 2^30 ms and the loop polls again. Rounding up
      // keeps a remainder such as 0.3 ms from becoming 0 and failing early.
      const auto left =
          wake == Clock::time_point::max()
              ? (1LL << 30) // no limit: woken by the parent, the client or the stop
              : std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      // Time is up: if the client's grace ended, the request is dropped as abandoned; otherwise
      // the parent was too slow, a 504.
      if (left <= 0) {
        if (abandonAt_ && Clock::now() >= *abandonAt_)
          throw EIdConnClosedGracefully();
        fail("did not answer " + std::string(during) + " within " + limitText(timeoutMs_), 504);
      }
      fds[0].got = fds[1].got = 0;
      // The server's stop handle is passed to the poll so a stop can end the wait.
      net::pollSockets(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)),
                       parent_.Stop().get());
      if (fds[1].got & net::kFailed)
        throw EIdConnClosedGracefully();
      // The first half-close starts the grace. Clearing `want` keeps the poll from reporting the
      // same half-close at once on every later round.
      if ((fds[1].got & net::kPeerClosed) && !abandonAt_) {
        fds[1].want = 0; // from here on only a reset or a hang-up is reported
        abandonAt_ = Clock::now() + std::chrono::milliseconds(kAbandonGraceMs);
      }
      // Nothing from the parent: loop to recompute the time left and poll again.
      if (!fds[0].got)
        continue;
      bool open = true;
      try {
        open = parent_.ReadNonBlocking();
      } catch (const EIdSocketError &e) {
        fail("failed during " + std::string(during) + ": " + reasonOf(e));
      }
      // New bytes are returned even when the parent also closed, so an answer sent just before a
      // close is still read.
      if (parent_.InputBufferSize() > before)
        return;
      if (!open)
        fail("closed the connection during " + std::string(during));
    }
  }

  TIdIOHandlerStack &parent_;
  TIdIOHandlerStack &client_;
  const TUpstream &upstream_;
  Clock::time_point deadline_;
  int timeoutMs_;
  // Empty until the client half-closes. It is kept across calls so one grace spans the whole
  // handshake.
  std::optional<Clock::time_point> abandonAt_;
};

// CONNECT host:port on an HTTP parent; its 2xx opens the tunnel.
void connectThroughHttp(TIdIOHandlerStack &parent, ParentReader &reader, const std::string &host,
                        int port, const TRoute &route, const TIdHeaderList &request) {
  const std::string target = net::endpointText(host, port);
  std::string received;
  // The client's Via lines go before this proxy's own, which ForwardedLines adds together with
  // Proxy-Authorization when the parent has credentials.
  for (const std::string &line : request.Lines())
    if (IsHeader(line, "Via"))
      received += line + "\r\n";
  parent.Write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + received +
               ForwardedLines(TRouteKind::HttpParent, route) + "\r\n");
  // CaptureHead then finds every line already buffered and does not block on the parent.
  reader.head(); // the whole head is here: reading its lines waits for nothing
  TIdHeaderList answer;
  try {
    CaptureHead(parent, answer.Lines(), kMaxHeadBytes, kMaxHeadLines);
  } catch (const EIdHeadTooLarge &) {
    reader.fail("answered the CONNECT with a head over 64 KiB or 1000 lines");
  }
  const int status = StatusCode(answer);
  // A status of 0 from StatusCode means the answer was not an HTTP status line.
  if (status == 0)
    reader.fail("did not answer the CONNECT in HTTP");
  if (status >= 200 && status < 300)
    return;
  // Skipping nine characters drops "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" yields "answered 403
  // Forbidden" as a 502. A parent's 508 stays a 508.
  const std::string_view reason = TrimBlanks(std::string_view(answer[0]).substr(9));
  reader.fail("answered " + (reason.empty() ? std::to_string(status) : std::string(reason)),
              status == 508 ? 508 : 502);
}

// Text for the reply field of a SOCKS5 connect answer; any other nonzero value is unknown.
const char *socksReply(int code) {
  switch (code) {
  case 1:
    return "general SOCKS server failure";
  case 2:
    return "connection not allowed by ruleset";
  case 3:
    return "network unreachable";
  case 4:
    return "host unreachable";
  case 5:
    return "connection refused";
  case 6:
    return "TTL expired";
  case 7:
    return "command not supported";
  case 8:
    return "address type not supported";
  default:
    return "an unknown failure";
  }
}

// SOCKS5's connect to host:port, with the user name and password when the URL gave them. A host
// name goes as a name (address type 3), for the parent to look up; an address as an address.
void connectThroughSocks(TIdIOHandlerStack &parent, ParentReader &reader, const TUpstream &upstream,
                         const std::string &host, int port) {
  constexpr char kNoAuthentication = 0, kUserPassword = 2;
  std::string request;
  std::uint8_t address[16];
  // The request is version 5, command 1 (connect), a reserved 0 and an address type: 1 for an IPv4
  // literal, 4 for an IPv6 literal, 3 for a name.
  if (::inet_pton(AF_INET, host.c_str(), address) == 1) {
    request.assign({5, 1, 0, 1});
    request.append(reinterpret_cast<const char *>(address), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), address) == 1) {
    request.assign({5, 1, 0, 4});
    request.append(reinterpret_cast<const char *>(address), 16);
  } else {
    // A name goes with a one-byte length, so 255 bytes is the most it can carry.
    if (host.size() > 255)
      throw EIdHTTPProxyAnswer(400, "Calvoran cannot pass a host name over 255 bytes to its "
                                    "SOCKS5 parent proxy.");
    request.assign({5, 1, 0, 3, static_cast<char>(host.size())});
    request += host;
  }
  // The port is sent high byte first: 443 becomes 0x01 0xBB.
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);

  // The login method is offered only when credentials exist, so a parent cannot pick it otherwise.
  if (upstream.hasCredentials())
    parent.Write(std::string{5, 2, kNoAuthentication, kUserPassword});
  else
    parent.Write(std::string{5, 1, kNoAuthentication});
  std::string_view choice = reader.need(2, "the SOCKS5 greeting");
  if (choice[0] != 5)
    reader.fail("does not speak SOCKS5 (its greeting began with byte " +
                std::to_string(static_cast<std::uint8_t>(choice[0])) + ")");
  // The chosen method is copied out before Consume removes the two bytes from the buffer.
  const char method = choice[1];
  parent.Consume(2);
  if (method == kUserPassword && upstream.hasCredentials()) {
    // The login sub-request is version 1, then the user and the password, each after its length
    // byte.
    std::string login{1, static_cast<char>(upstream.user().size())};
    login += upstream.user();
    login += static_cast<char>(upstream.password().size());
    login += upstream.password();
    parent.Write(login);
    std::string_view status = reader.need(2, "the SOCKS5 login");
    const bool accepted = status[1] == 0;
    parent.Consume(2);
    if (!accepted)
      reader.fail("refused the SOCKS5 user name and password");
  } else if (method != kNoAuthentication) {
    reader.fail(upstream.hasCredentials()
                    ? "accepted none of the SOCKS5 login methods offered"
                    : "asks for a SOCKS5 login (give user:password@ in --upstream)");
  }
  parent.Write(request);
  // The reply begins with version, reply code, a reserved byte and the address type; the bound
  // address and port follow.
  std::string_view reply = reader.need(4, "the SOCKS5 connect");
  if (reply[0] != 5)
    reader.fail("answered the SOCKS5 connect with version " +
                std::to_string(static_cast<std::uint8_t>(reply[0])));
  const int code = static_cast<std::uint8_t>(reply[1]);
  if (code != 0)
    reader.fail("answered the SOCKS5 connect to " + net::endpointText(host, port) + ": " +
                socksReply(code));
  // The length of the whole reply is 4 bytes of head, then the address, then 2 bytes of port. A
  // name of 11 bytes gives 4 + 1 + 11 + 2 = 18.
  std::size_t length = 0;
  switch (reply[3]) {
  case 1:
    length = 4 + 4 + 2;
    break;
  case 4:
    length = 4 + 16 + 2;
    break;
  case 3:
    length = 4 + 1 + static_cast<std::uint8_t>(reader.need(5, "the SOCKS5 connect")[4]) + 2;
    break;
  default:
    reader.fail("answered the SOCKS5 connect with an unknown address type");
  }
  // The whole reply is read and consumed, so only bytes the parent sent after it stay buffered for
  // the tunnel.
  reader.need(length, "the SOCKS5 connect");
  parent.Consume(length);
}

} // namespace

std::string OriginName(const std::string &host, int port) { return net::endpointText(host, port); }

std::string OriginName(const TIdTCPClient &outbound) {
  return OriginName(outbound.Host, outbound.Port);
}

bool ReachesOwnEndpoint(const sockaddr_storage &target, const std::vector<TOwnEndpoint> &own,
                        bool (*isLocal)(const sockaddr_storage &)) {
  const int port = net::addressPort(target);
  HostAddress to = hostAddressOf(target);
  // A family other than IPv4 or IPv6 cannot be one of the proxy's endpoints.
  if (to.family == 0)
    return false;
  if (to.unspecified()) { // the system connects to its loopback address instead
    if (to.family == AF_INET) {
      to.bytes[0] = 127;
      to.bytes[3] = 1;
    } else {
      to.bytes[15] = 1;
    }
  }
  // isLocal runs at most once per call, and only when some wildcard endpoint has the target's
  // port.
  std::optional<bool> local; // asked once, only when a wildcard endpoint has the port
  for (const TOwnEndpoint &endpoint : own) {
    if (endpoint.port != port)
      continue;
    sockaddr_storage bound{};
    socklen_t length = 0;
    // An ip that does not parse as an address is treated like a wildcard of both families below.
    const bool numeric = net::addressFromText(endpoint.ip, endpoint.port, bound, length);
    const HostAddress at = numeric ? hostAddressOf(bound) : HostAddress{};
    if (numeric && !at.unspecified()) {
      if (at == to)
        return true;
      continue;
    }
    if (numeric && at.family != to.family)
      continue;
    if (!local)
      local = isLocal(socketAddressOf(to, port));
    if (*local)
      return true;
  }
  return false;
}

void ConnectToOrigin(TIdTCPClient &outbound, TIdIOHandlerStack &client,
                     const std::vector<TOwnEndpoint> &own, int timeoutMs) {
  connectWithin(outbound, client, own, timeoutMs, "");
}

TRouteKind OpenRoute(TIdTCPClient &outbound, const std::string &host, int port, bool stream,
                     const TRoute &route, TIdIOHandlerStack &client, const TIdHeaderList &request) {
  // Checked before any rule reads it: a name that stops at a NUL for the connect but reads on
  // for the rules would reach a host the rules send elsewhere.
  if (!host.empty() && !IsHostText(host))
    throw EIdHTTPProxyAnswer(400, "Calvoran cannot connect to that host: a host is a name of "
                                  "letters, digits, \"-\", \".\" and \"_\", or an address.");
  // Set before routing so the direct connect, and its failure messages, name the target.
  outbound.Host = host;
  outbound.Port = port;
  const TUpstream &parent = route.upstream;
  if (parent.kind() == TUpstream::Kind::None || route.noUpstream.Matches(host)) {
    ConnectToOrigin(outbound, client, route.own, route.timeoutMs);
    return TRouteKind::Direct;
  }
  // What the parent would be asked for must make sense before it is asked.
  if (host.empty())
    throw EIdHTTPProxyAnswer(400, "Calvoran needs a host name to connect to.");
  if (port < 1 || port > 65535)
    throw EIdHTTPProxyAnswer(400, "Calvoran needs a port from 1 to 65535.");
  // The deadline is fixed before the parent's connect, so the handshake gets only what the connect
  // left of the route's limit. A negative limit means none.
  const Clock::time_point deadline =
      route.timeoutMs < 0 ? Clock::time_point::max()
                          : Clock::now() + std::chrono::milliseconds(route.timeoutMs);
  outbound.Host = parent.host();
  outbound.Port = parent.port();
  connectWithin(outbound, client, route.own, route.timeoutMs, "its parent proxy ");
  // For a plain request through an HTTP parent nothing is sent yet, and Host and Port keep naming
  // the parent.
  if (parent.kind() == TUpstream::Kind::Http && !stream)
    return TRouteKind::HttpParent;
  ParentReader reader(outbound.IOHandler(), client, parent, deadline, route.timeoutMs);
  if (parent.kind() == TUpstream::Kind::Http)
    connectThroughHttp(outbound.IOHandler(), reader, host, port, route, request);
  else
    connectThroughSocks(outbound.IOHandler(), reader, parent, host, port);
  // From here on the connection stands for the target: later answers name it.
  outbound.Host = host;
  outbound.Port = port;
  return TRouteKind::Tunnel;
}

// The Authorization line is added only for HttpParent. connectThroughHttp also passes HttpParent,
// so its CONNECT carries the credentials as well.
std::string ForwardedLines(TRouteKind kind, const TRoute &route) {
  std::string lines;
  if (kind == TRouteKind::HttpParent && route.upstream.hasCredentials())
    lines = authorizationLine(route.upstream);
  return lines + viaLine(route.viaToken);
}

// Has to make the same choice as OpenRoute for the same host, stream and route; a pooled
// connection is found by the kind given here.
TRouteKind RouteKindFor(const std::string &host, bool stream, const TRoute &route) {
  const TUpstream &parent = route.upstream;
  if (parent.kind() == TUpstream::Kind::None || route.noUpstream.Matches(host))
    return TRouteKind::Direct;
  return parent.kind() == TUpstream::Kind::Http && !stream ? TRouteKind::HttpParent
                                                           : TRouteKind::Tunnel;
}

std::string PoolKey(const std::string &host, int port, TRouteKind kind, const TRoute &route) {
  // The target is lowercased, so "Example.COM:443" and "example.com:443" share one pooled
  // connection.
  const std::string target = LowerCase(net::endpointText(host, port));
  switch (kind) {
  case TRouteKind::Direct:
    return "direct " + target;
  case TRouteKind::HttpParent:
    return "parent " + route.upstream.Address();
  case TRouteKind::Tunnel:
    // A tunnel's key names both the parent and the target, since its bytes reach that target only.
    break;
  }
  return "tunnel " + route.upstream.Address() + ' ' + target;
}

// Each Via value is lowercased before the search, so a lowercase token is found whatever case the
// line was written in.
void RefuseLoop(const TIdHeaderList &request, const std::string &viaToken) {
  const std::string own = "calvoran-" + viaToken;
  for (std::size_t i = 0; i < request.Count(); ++i) {
    if (!IsHeader(request[i], "Via"))
      continue;
    const std::string value = request.ValueAt(static_cast<int>(i));
    if (LowerCase(value).find(own) != std::string::npos)
      throw EIdHTTPProxyAnswer(508, "Calvoran got its own request back (Via: " + value +
                                        "): proxies forward to each other in a loop.");
  }
}

std::string NewViaToken() {
  // The clock as well: a random_device that is a fixed sequence somewhere still differs by run.
  std::random_device device;
  const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  // Two draws of the random device (one shifted by 7) are XORed with the clock folded to 32 bits.
  const std::uint32_t value =
      device() ^ static_cast<std::uint32_t>(now ^ (now >> 32)) ^ (device() << 7);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token(8, '0');
  // Writes the nibbles from high to low: 0x1a2b3c4d gives "1a2b3c4d".
  for (int i = 0; i < 8; ++i)
    token[static_cast<std::size_t>(i)] = kHex[(value >> (28 - 4 * i)) & 15];
  return token;
}
