#pragma once
// Which clients the proxy serves: a list of IPv4 and IPv6 addresses and CIDR blocks, or
// everyone. Built from its text form ("127.0.0.0/8, ::1, fe80::/10", or "all"); the empty text
// is the local networks (kLocalNetworks). A client's IPv4-mapped IPv6 address (::ffff:a.b.c.d,
// as a dual-stack listener reports an IPv4 client) is judged as the IPv4 address it carries.
// An immutable value once built: any number of threads may ask it at once.
#include "net/IdException.h"
#include "net/SocketAddress.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A list text that does not parse; the message names the item and what is wrong with it.
class EIdAccessListError : public EIdException {
public:
  using EIdException::EIdException;
};

class TAccessList {
public:
  // Loopback, the private and shared (carrier-grade NAT) IPv4 ranges, link-local, and IPv6
  // loopback, unique local and link-local addresses.
  static constexpr const char *kLocalNetworks =
      "127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 169.254.0.0/16, "
      "::1, fc00::/7, fe80::/10";

  // The local networks.
  TAccessList();
  // Items separated by commas, each an address, an address/prefix-length block (host bits
  // after the prefix are ignored) or "all" (any case); blanks around items are allowed. Blank
  // text is the local networks. Throws EIdAccessListError on anything else.
  static TAccessList Parse(std::string_view text);

  bool AllowsAll() const { return all_; }
  // Whether a client at this address is served. Addresses of other families never are.
  bool Allows(const sockaddr_storage &peer) const;
  // The same for an address in its text form (as TIdSocketHandle::PeerIP holds it); text that
  // is not an address is never served.
  bool Allows(std::string_view address) const;

private:
  struct NoBlocks {};
  explicit TAccessList(NoBlocks) {}

  struct Block {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{}; // IPv4 in the first 4; bits past the prefix are 0
    int prefix = 0;
  };
  bool allows(bool v6, const std::uint8_t *bytes) const;

  bool all_ = false;
  std::vector<Block> blocks_;
};
