#include "proxy/AccessList.h"

#include "net/SocketAddress.h"

#include <cstring>

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address: ten zero bytes, then two 0xff.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// An address in text: IPv4 dotted decimal, or IPv6. Fills 4 or 16 bytes.
bool parseAddress(std::string_view text, bool &v6, std::uint8_t *bytes) {
  // inet_pton wants a terminated string; the longest IPv6 text is 45 characters.
  char buffer[INET6_ADDRSTRLEN + 1];
  // Texts that leave no room for the terminator are refused before any copy, so the buffer cannot
  // overrun.
  if (text.empty() || text.size() >= sizeof buffer)
    return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  // IPv4 is tried first; inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so `bytes` must hold
  // 16.
  if (::inet_pton(AF_INET, buffer, bytes) == 1) {
    v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, buffer, bytes) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries, in place.
void unmap(bool &v6, std::uint8_t *bytes) {
  if (v6 && std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    // The last four bytes move to the front; bytes 4 to 15 are left as they were, and callers of
    // an IPv4 result read only the first four.
    std::memmove(bytes, bytes + 12, 4);
    v6 = false;
  }
}

// Compares the first `prefix` bits: whole bytes with memcmp, then the top `rest` bits of the next
// byte. For prefix 12: one whole byte, rest 4, mask 0xf0. Prefix 0 always matches; prefix 128
// reads no byte past the 16th.
bool prefixMatches(const std::uint8_t *a, const std::uint8_t *b, int prefix) {
  const auto whole = static_cast<std::size_t>(prefix / 8);
  if (std::memcmp(a, b, whole) != 0)
    return false;
  const int rest = prefix % 8;
  if (rest == 0)
    return true;
  const auto mask = static_cast<std::uint8_t>(0xff00 >> rest);
  return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

TAccessList::TAccessList() : TAccessList(Parse(kLocalNetworks)) {}

TAccessList TAccessList::Parse(std::string_view text) {
  // Starts from an empty list through the private constructor, since the default constructor
  // itself calls Parse.
  TAccessList list{NoBlocks{}};
  if (trimmed(text).empty())
    text = kLocalNetworks;
  int index = 0;
  for (;;) {
    ++index;
    // With no comma, find gives npos and substr takes the rest of the text as the last item.
    const std::size_t comma = text.find(',');
    const std::string_view item = trimmed(text.substr(0, comma));
    auto fail = [&](const std::string &why) {
      throw EIdAccessListError("item " + std::to_string(index) + " \"" + std::string(item) +
                               "\": " + why);
    };
    if (item.empty())
      throw EIdAccessListError("item " + std::to_string(index) +
                               " is empty (two commas in a row, or one at an end)");
    // "all" sets the flag, but the other items are still parsed, so a bad item fails the whole
    // text.
    if (equalsIgnoringCase(item, "all")) {
      list.all_ = true;
    } else {
      const std::size_t slash = item.find('/');
      const std::string_view address = item.substr(0, slash);
      Block block;
      if (address.find('%') != std::string_view::npos)
        fail("an address with a zone (\"%\") cannot be used; leave the zone out");
      if (!parseAddress(address, block.v6, block.bytes.data()))
        fail("\"" + std::string(address) +
             "\" is not an IPv4 or IPv6 address (a list holds addresses, CIDR blocks such as "
             "192.168.1.0/24, or \"all\")");
      const int bits = block.v6 ? 128 : 32;
      block.prefix = bits;
      if (slash != std::string_view::npos) {
        const std::string_view length = item.substr(slash + 1);
        // At most three decimal digits, so stoi sees no sign and cannot overflow; "/024" is read
        // as 24, "/0024" is refused.
        if (length.empty() || length.size() > 3 ||
            length.find_first_not_of("0123456789") != std::string_view::npos)
          fail("the prefix length after \"/\" must be a number from 0 to " + std::to_string(bits));
        block.prefix = std::stoi(std::string(length));
        if (block.prefix > bits)
          fail("the prefix length after \"/\" must be a number from 0 to " + std::to_string(bits));
      }
      // A block of mapped addresses is the IPv4 block it covers, so that it matches the
      // clients it names once their addresses are unmapped.
      if (block.prefix >= 96) {
        const bool wasV6 = block.v6;
        unmap(block.v6, block.bytes.data());
        if (wasV6 && !block.v6)
          block.prefix -= 96;
      }
      // Bits past the prefix are cleared: "192.168.1.7/24" is the block 192.168.1.0/24.
      const std::size_t size = block.v6 ? 16 : 4;
      for (std::size_t i = 0; i < size; ++i) {
        const int kept = block.prefix - static_cast<int>(i) * 8;
        if (kept <= 0)
          block.bytes[i] = 0;
        else if (kept < 8)
          block.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> kept);
      }
      list.blocks_.push_back(block);
    }
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

// A block matches only a client of its own family.
bool TAccessList::allows(bool v6, const std::uint8_t *bytes) const {
  if (all_)
    return true;
  for (const Block &block : blocks_)
    if (block.v6 == v6 && prefixMatches(block.bytes.data(), bytes, block.prefix))
      return true;
  return false;
}

bool TAccessList::Allows(const sockaddr_storage &peer) const {
  std::uint8_t bytes[16];
  bool v6 = false;
  if (peer.ss_family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, 16);
    v6 = true;
    // A dual-stack listener's mapped IPv4 client is judged as plain IPv4.
    unmap(v6, bytes);
  } else {
    return false;
  }
  return allows(v6, bytes);
}

bool TAccessList::Allows(std::string_view address) const {
  std::uint8_t bytes[16];
  bool v6 = false;
  // A link-local peer may come with its zone ("fe80::1%eth0"); the zone does not change which
  // block the address is in.
  address = address.substr(0, address.find('%'));
  // A zone-free text that is no address is never served.
  if (!parseAddress(address, v6, bytes))
    return false;
  unmap(v6, bytes);
  return allows(v6, bytes);
}
