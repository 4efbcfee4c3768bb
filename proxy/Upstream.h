#pragma once
// Where the proxy sends what it relays instead of the origin: a parent proxy (HTTP or SOCKS5)
// given as a URL, and the targets that go direct all the same, given as a NO_PROXY-style list.
// Both are immutable values once parsed: any number of threads may read them at once.
#include "net/IdException.h"
#include "proxy/AccessList.h"

#include <string>
#include <string_view>
#include <vector>

// A parent proxy URL or a direct list that does not parse; the message says what is wrong.
class EIdUpstreamError : public EIdException {
public:
  using EIdException::EIdException;
};

class TUpstream {
public:
  enum class Kind { None, Http, Socks5 };

  // No parent: every target is reached directly.
  TUpstream() = default;
  // "http://[user:password@]host:port" or "socks5://[user:password@]host:port" (the scheme in
  // any case, a "/" after the port allowed, the user and password percent-decoded, an IPv6
  // host in brackets); blank text is no parent. Throws EIdUpstreamError on anything else,
  // naming what is wrong but never the password.
  static TUpstream Parse(std::string_view url);

  Kind kind() const { return kind_; }
  const std::string &host() const { return host_; }
  int port() const { return port_; }
  bool hasCredentials() const { return hasCredentials_; }
  const std::string &user() const { return user_; }
  const std::string &password() const { return password_; }
  // "http://host:port" or "socks5://host:port", without the credentials: what logs show.
  std::string Name() const;
  // "host:port" (an IPv6 host in brackets), as answers name the parent.
  std::string Address() const;

private:
  Kind kind_ = Kind::None;
  std::string host_;
  int port_ = 0;
  bool hasCredentials_ = false;
  std::string user_, password_;
};

// The targets that go direct: host names ("example.com" is the name and every name under it,
// ".example.com" only the names under it), IPv4 and IPv6 addresses and CIDR blocks (which match
// targets named by an address only: no name is looked up to decide), and "*" for every target.
class TNoUpstreamList {
public:
  // "localhost" and the local networks, as the default allowed-client list names them.
  static constexpr const char *kDefault = "localhost";

  // The default.
  TNoUpstreamList();
  // Items separated by commas (blanks around them allowed); "none" (any case) is the empty
  // list and blank text the default. Throws EIdUpstreamError naming the wrong item.
  static TNoUpstreamList Parse(std::string_view text);

  // Whether the target, named as the client named it (an IPv6 address without brackets), goes
  // direct.
  bool Matches(std::string_view host) const;

private:
  struct Empty {};
  explicit TNoUpstreamList(Empty) {}

  bool all_ = false;
  std::vector<std::string> names_; // lower case; a leading "." for subdomains only
  bool haveAddresses_ = false;
  TAccessList addresses_;
};
