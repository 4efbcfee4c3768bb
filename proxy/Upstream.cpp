/*
 * Turns a parent proxy URL into a TUpstream and a NO_PROXY-style list into a TNoUpstreamList, then
 * matches targets against that list. TUpstream::Parse works left to right: scheme, then
 * credentials up to the last "@", then host and port, throwing EIdUpstreamError at the first
 * fault. Its messages never quote what comes before an "@". The list parser checks each address
 * item alone, then parses all of them together as one comma-joined TAccessList. It keeps names in
 * lower case, and Matches tries "*" first, then addresses, then names.
 */
#include "proxy/Upstream.h"

#include "net/Socket.h"
#include "text/IdGlobal.h"
#include "text/IdHTTPFraming.h"

#include <optional>

namespace {

// "%41" → "A"; nothing when an escape is not two hexadecimal digits.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // i is the "%", so two more characters must follow: in "a%4" (size 3, i = 1), 1 + 2 >= 3
    // fails, while "%41" (i = 0) passes.
    if (i + 2 >= text.size())
      return std::nullopt;
    const int high = HexDigitValue(text[i + 1]), low = HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0)
      return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a "/".
    out += static_cast<char>(high * 16 + low);
    // Skips both digits; the loop's ++i then moves past the second one.
    i += 2;
  }
  return out;
}

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isHostName(std::string_view name) {
  // 253 is the longest DNS name in text form; only the characters are checked here, not how the
  // labels are laid out.
  if (name.empty() || name.size() > 253)
    return false;
  for (char c : name)
    if (!nameCharacter(c))
      return false;
  return true;
}

// Whether a list item is written as an address or block rather than a name: IPv6 has colons,
// IPv4 only digits and dots (and a "/" before a prefix length).
bool looksLikeAddress(std::string_view item) {
  if (item.find(':') != std::string_view::npos)
    return true;
  return !item.empty() && item.find_first_not_of("0123456789./") == std::string_view::npos;
}

// Letters, then letters, digits, "+", "-" and ".": no ":" or "@" of a user name or password.
bool isSchemeName(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text[0]))
    return false;
  for (char c : text)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return false;
  return true;
}

// The text from its last "@" on, "..." standing for what came before: "...@host:3128".
std::string withoutCredentials(std::string_view text) {
  // The last "@" is used because a password that was not encoded may hold an "@" of its own.
  const std::size_t at = text.rfind('@');
  return at == std::string_view::npos ? std::string(text) : "..." + std::string(text.substr(at));
}

} // namespace

TUpstream TUpstream::Parse(std::string_view url) {
  url = TrimBlanks(url);
  TUpstream parent;
  // Blank text gives Kind::None, which is no parent.
  if (url.empty())
    return parent;
  // Messages never quote what stands before an "@": a user name and password may be there,
  // and the message goes to standard error and the log.
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos)
    throw EIdUpstreamError("\"" + withoutCredentials(url) +
                           "\" is not a URL such as http://host:port or socks5://host:port");
  const std::string_view schemeText = url.substr(0, schemeEnd);
  const std::string scheme = LowerCase(schemeText);
  if (scheme == "http")
    parent.kind_ = Kind::Http;
  else if (scheme == "socks5")
    parent.kind_ = Kind::Socks5;
  else if (isSchemeName(schemeText))
    throw EIdUpstreamError("the scheme \"" + std::string(schemeText) +
                           "\" is not known; use http:// or socks5://");
  else // "user:pass://word@host:port": the "://" stands in the credentials
    throw EIdUpstreamError("the text before \"://\" is not a scheme; use http:// or socks5://");
  // Skips the three characters of "://".
  std::string_view rest = url.substr(schemeEnd + 3);
  if (rest.ends_with('/'))
    rest.remove_suffix(1);
  // The credentials end at the last "@": a password may hold one that was not encoded.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // Only the first ":" splits, so the password may hold colons. With no colon the password is
    // empty, which only SOCKS5 rejects.
    const std::size_t colon = userInfo.find(':');
    std::optional<std::string> user = percentDecoded(userInfo.substr(0, colon));
    std::optional<std::string> password = percentDecoded(
        colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1));
    if (!user || !password)
      throw EIdUpstreamError("the user name or password holds a \"%\" that is not followed by "
                             "two hexadecimal digits");
    if (user->empty())
      throw EIdUpstreamError("the user name before \"@\" is empty");
    if (parent.kind_ == Kind::Socks5 && (user->size() > 255 || password->size() > 255))
      throw EIdUpstreamError("a SOCKS5 user name and password take at most 255 bytes each");
    if (parent.kind_ == Kind::Socks5 && password->empty())
      throw EIdUpstreamError("a SOCKS5 parent needs a password after the user name");
    parent.hasCredentials_ = true;
    parent.user_ = std::move(*user);
    parent.password_ = std::move(*password);
  }
  // This runs after the credentials are cut off, so a "/", "?" or "#" in a password is not
  // rejected.
  if (rest.find_first_of("/?#") != std::string_view::npos)
    throw EIdUpstreamError("a parent proxy URL ends after host:port (no path, query or fragment)");
  std::string_view portText;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos)
      throw EIdUpstreamError("the IPv6 address has no closing \"]\"");
    // "[]" gives an empty host, which the check below rejects.
    parent.host_ = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.starts_with(':'))
      throw EIdUpstreamError("the port is missing: write host:port");
    portText = after.substr(1);
    // This is a loose check on the characters: "[::1]" passes, and so would "[1.2]".
    if (parent.host_.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        parent.host_.empty())
      throw EIdUpstreamError("\"[" + parent.host_ + "]\" is not an IPv6 address");
  } else {
    // An IPv6 address without brackets, such as "::1:80", splits at position 0 and so is reported
    // as a missing host name.
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
      throw EIdUpstreamError("the port is missing: write host:port");
    parent.host_ = std::string(rest.substr(0, colon));
    portText = rest.substr(colon + 1);
    if (parent.host_.empty())
      throw EIdUpstreamError("the host name is missing");
    if (!isHostName(parent.host_))
      throw EIdUpstreamError("\"" + parent.host_ + "\" is not a host name or address");
  }
  // More than five digits is rejected before ParsePort; "65536" reaches ParsePort and then fails
  // the range check.
  const std::optional<int> port =
      portText.empty() || portText.size() > 5 ? std::nullopt : ParsePort(portText, 0);
  if (!port || *port < 1 || *port > 65535)
    throw EIdUpstreamError("the port \"" + std::string(portText) +
                           "\" is not a number from 1 to 65535");
  parent.port_ = *port;
  return parent;
}

std::string TUpstream::Address() const { return net::endpointText(host_, port_); }

std::string TUpstream::Name() const {
  // Built on Address, so the user and password never appear.
  return (kind_ == Kind::Socks5 ? "socks5://" : "http://") + Address();
}

// Delegates to Parse(""), so the default is exactly what blank text gives.
TNoUpstreamList::TNoUpstreamList() : TNoUpstreamList(Parse("")) {}

TNoUpstreamList TNoUpstreamList::Parse(std::string_view text) {
  // The Empty tag makes a list that starts empty without calling Parse, which the default
  // constructor would do.
  TNoUpstreamList list{Empty{}};
  std::string whole;
  if (TrimBlanks(text).empty()) {
    // Blank text is replaced by the default items, which are then parsed like any user text.
    whole = std::string(kDefault) + ", " + TAccessList::kLocalNetworks;
    text = whole;
  }
  // This is tested after the blank case, so " None " gives an empty list and blank text gives the
  // default.
  if (EqualsIgnoringCase(TrimBlanks(text), "none"))
    return list;
  std::string addresses;
  int index = 0;
  for (;;) {
    ++index;
    const std::size_t comma = text.find(',');
    const std::string_view item = TrimBlanks(text.substr(0, comma));
    const std::string where = "item " + std::to_string(index) + " \"" + std::string(item) + "\": ";
    if (item.empty())
      throw EIdUpstreamError("item " + std::to_string(index) +
                             " is empty (two commas in a row, or one at an end)");
    if (item == "*") {
      list.all_ = true;
    } else if (looksLikeAddress(item)) {
      try {
        // The item is parsed alone only so that a failure names this item; the result is dropped.
        // The message is kept from after its first ": ".
        TAccessList::Parse(item); // for its message
      } catch (const EIdAccessListError &e) {
        std::string why = e.what();
        throw EIdUpstreamError(where + why.substr(why.find(": ") + 2));
      }
      // Address items are joined and parsed once as a whole, after the loop.
      addresses += (addresses.empty() ? "" : ",") + std::string(item);
    } else {
      std::string_view name = item;
      // Drops only the "*", so "*.example.com" becomes ".example.com".
      if (name.starts_with("*."))
        name.remove_prefix(1); // "*.example.com": the names under it, as ".example.com"
      const bool subdomainsOnly = name.starts_with('.');
      // Rejects "example..com" and "example.com."; a leading "." is taken off before the name
      // check.
      if (!isHostName(subdomainsOnly ? name.substr(1) : name) || name.ends_with('.') ||
          name.find("..") != std::string_view::npos)
        throw EIdUpstreamError(where + "not a host name (such as example.com or .example.com), an "
                                       "address, a CIDR block, or \"*\"");
      list.names_.push_back(LowerCase(name));
    }
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  if (!addresses.empty()) {
    list.haveAddresses_ = true;
    list.addresses_ = TAccessList::Parse(addresses);
  }
  return list;
}

bool TNoUpstreamList::Matches(std::string_view host) const {
  if (all_)
    return true;
  // Done before both the address and the name checks.
  if (host.ends_with('.'))
    host.remove_suffix(1); // "example.com." is the same name
  if (haveAddresses_ && addresses_.Allows(host))
    return true;
  const std::string name = LowerCase(host);
  // "example.com" matches itself and "a.example.com", but not "badexample.com", because the
  // character before the suffix must be a ".".
  for (const std::string &item : names_) {
    if (item.starts_with('.')) {
      // ".example.com" matches "a.example.com" but not "example.com" itself: an equal size fails
      // the size test.
      if (name.size() > item.size() && name.ends_with(item))
        return true;
    } else if (name == item || (name.size() > item.size() && name.ends_with(item) &&
                                name[name.size() - item.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}
