// The allowed-client list: which addresses each list text lets in, for both forms of a peer's
// address, and the messages for texts that are refused.
#include "proxy/AccessList.h"

#include <gtest/gtest.h>

#include "net/SocketAddress.h"

#include <cstring>
#include <optional>

namespace {

// The address as accept() would report it; nothing for text that is no address.
std::optional<sockaddr_storage> socketAddress(const char *text) {
  // The storage starts zeroed, so the port and every field but the family and the address stay 0,
  // the same for every case. Both references view that one storage, and only the branch whose
  // parse succeeds writes through its view.
  sockaddr_storage storage{};
  auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
  auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
  if (::inet_pton(AF_INET, text, &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    return storage;
  }
  // Text with a zone, such as "fe80::1%eth0", fails this parse, so such a case is checked only
  // through the string overload.
  if (::inet_pton(AF_INET6, text, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return storage;
  }
  // "not an address" and "" land here; the test then skips the socket-address check for them.
  return std::nullopt;
}

// One row: the list text handed to Parse, a client address as text, and whether that list must let
// the client in.
struct AllowCase {
  const char *list;
  const char *address;
  bool allowed;
};

constexpr AllowCase kAllowCases[] = {
    // The local networks, at and just past each edge.
    {"", "127.0.0.1", true},
    {"", "127.255.255.254", true},
    {"", "128.0.0.1", false},
    {"", "10.200.3.4", true},
    {"", "11.0.0.1", false},
    {"", "172.16.0.1", true},
    {"", "172.31.255.255", true},
    {"", "172.15.255.255", false},
    {"", "172.32.0.0", false},
    {"", "192.168.77.1", true},
    {"", "192.169.0.1", false},
    {"", "100.64.0.1", true},
    {"", "100.127.255.255", true},
    {"", "100.128.0.0", false},
    {"", "169.254.10.20", true},
    {"", "203.0.113.9", false},
    {"", "198.51.100.1", false},
    {"", "0.0.0.0", false},
    {"", "::1", true},
    {"", "::2", false},
    {"", "::", false},
    {"", "fc00::1", true},
    {"", "fdff:ffff::1", true},
    {"", "fe80::1", true},
    {"", "febf:ffff::1", true},
    {"", "fec0::1", false},
    {"", "2001:db8::1", false},
    {"", "fe80::1%eth0", true},
    {"", "not an address", false},
    {"", "", false},
    // A dual-stack listener reports IPv4 clients as mapped addresses.
    {"", "::ffff:127.0.0.1", true},
    {"", "::ffff:192.168.1.1", true},
    {"", "::ffff:203.0.113.9", false},
    {" \t", "10.0.0.1", true},
    // Lists of one's own replace the local networks.
    {"203.0.113.0/24", "203.0.113.200", true},
    {"203.0.113.0/24", "203.0.114.1", false},
    {"203.0.113.0/24", "127.0.0.1", false},
    {"203.0.113.0/24", "::ffff:203.0.113.5", true},
    {" 127.0.0.1 ,\t::1 ", "127.0.0.1", true},
    {" 127.0.0.1 ,\t::1 ", "::1", true},
    {" 127.0.0.1 ,\t::1 ", "127.0.0.2", false},
    {"192.168.1.7/24", "192.168.1.200", true},
    {"192.168.1.7/24", "192.168.2.7", false},
    {"10.0.0.0/9", "10.127.0.1", true},
    {"10.0.0.0/9", "10.128.0.1", false},
    {"2001:db8::/33", "2001:db8:7fff::1", true},
    {"2001:db8::/33", "2001:db8:8000::1", false},
    {"0.0.0.0/0", "198.51.100.1", true},
    {"0.0.0.0/0", "::ffff:198.51.100.1", true},
    {"0.0.0.0/0", "2001:db8::1", false},
    {"::/0", "2001:db8::1", true},
    {"::/0", "198.51.100.1", false},
    {"::ffff:10.0.0.0/104", "10.9.9.9", true},
    {"::ffff:10.0.0.0/104", "::ffff:10.1.1.1", true},
    {"::ffff:10.0.0.0/104", "11.0.0.1", false},
    {"all", "198.51.100.1", true},
    {"all", "2001:db8::1", true},
    {" ALL ", "203.0.113.1", true},
    {"10.0.0.1, all", "8.8.8.8", true},
};

// Each case is judged twice, once from the text and once from the sockaddr_storage accept() would
// give. The two overloads must agree.
TEST(AccessList, AllowsTheListedAddressesOnly) {
  for (const AllowCase &c : kAllowCases) {
    SCOPED_TRACE(std::string("list \"") + c.list + "\", client " + c.address);
    const TAccessList list = TAccessList::Parse(c.list);
    // Parse runs once per case and is not wrapped in a try, so a case whose list Parse rejects
    // ends the test with an exception.
    EXPECT_EQ(list.Allows(std::string_view(c.address)), c.allowed);
    if (const std::optional<sockaddr_storage> peer = socketAddress(c.address)) {
      EXPECT_EQ(list.Allows(*peer), c.allowed);
    }
  }
}

// A default-constructed list behaves like Parse(""): local ranges only, and AllowsAll is false.
// Only "all" turns AllowsAll on.
TEST(AccessList, DefaultIsTheLocalNetworks) {
  const TAccessList list;
  EXPECT_FALSE(list.AllowsAll());
  EXPECT_TRUE(list.Allows(std::string_view("192.168.0.1")));
  EXPECT_TRUE(list.Allows(std::string_view("fe80::2")));
  EXPECT_FALSE(list.Allows(std::string_view("203.0.113.1")));
  EXPECT_TRUE(TAccessList::Parse("all").AllowsAll());
}

// An AF_UNIX address is refused even by the two /0 prefixes together and by "all".
TEST(AccessList, OtherAddressFamiliesAreNeverServed) {
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_FALSE(TAccessList::Parse("0.0.0.0/0, ::/0").Allows(local));
  EXPECT_FALSE(TAccessList::Parse("all").Allows(local));
}

// One rejected list and the start of the message it must raise.
struct MalformedCase {
  const char *list;
  const char *message;
};

// Items are counted from 1, and an empty item comes from two commas in a row or from a comma at
// either end. Only the start of each message is compared, so a row may give just enough words to
// identify the fault.
constexpr MalformedCase kMalformedCases[] = {
    {"10.0.0.0/8,,::1", "item 2 is empty"},
    {"10.0.0.0/8,", "item 2 is empty"},
    {",10.0.0.0/8", "item 1 is empty"},
    {"10.0.0.300", "item 1 \"10.0.0.300\": \"10.0.0.300\" is not an IPv4 or IPv6 address"},
    {"::1, localhost", "item 2 \"localhost\": \"localhost\" is not an IPv4 or IPv6 address"},
    {"1.2.3", "item 1 \"1.2.3\": \"1.2.3\" is not"},
    {"010.0.0.1", "item 1 \"010.0.0.1\": \"010.0.0.1\" is not"},
    {"[::1]", "item 1 \"[::1]\": \"[::1]\" is not"},
    {"10.0.0.0/8 192.168.0.0/16", "item 1 \"10.0.0.0/8 192.168.0.0/16\": the prefix length"},
    {"10.0.0.0/8;192.168.0.0/16", "item 1 \"10.0.0.0/8;192.168.0.0/16\": the prefix length"},
    {"10.0.0.0 /8", "item 1 \"10.0.0.0 /8\": \"10.0.0.0 \" is not"},
    {"10.0.0.0/33", "item 1 \"10.0.0.0/33\": the prefix length after \"/\" must be a number "
                    "from 0 to 32"},
    {"::/129", "item 1 \"::/129\": the prefix length after \"/\" must be a number from 0 to 128"},
    {"10.0.0.0/", "item 1 \"10.0.0.0/\": the prefix length"},
    {"10.0.0.0/-1", "item 1 \"10.0.0.0/-1\": the prefix length"},
    {"10.0.0.0/+8", "item 1 \"10.0.0.0/+8\": the prefix length"},
    {"10.0.0.0/0x8", "item 1 \"10.0.0.0/0x8\": the prefix length"},
    {"10.0.0.0/99999999999", "item 1 \"10.0.0.0/99999999999\": the prefix length"},
    {"/8", "item 1 \"/8\": \"\" is not an IPv4 or IPv6 address"},
    {"fe80::1%eth0", "item 1 \"fe80::1%eth0\": an address with a zone"},
    {"allow", "item 1 \"allow\": \"allow\" is not"},
};

// Parse must throw EIdAccessListError. If it returns instead, the case is reported as accepted,
// and any other exception type ends the test.
TEST(AccessList, MalformedListsNameTheItemAndTheFault) {
  for (const MalformedCase &c : kMalformedCases) {
    SCOPED_TRACE(c.list);
    try {
      TAccessList::Parse(c.list);
      ADD_FAILURE() << "accepted";
    } catch (const EIdAccessListError &e) {
      // On a mismatch, the full message is printed beside the expected start.
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

} // namespace
