#include "proxy/ProxyAutoConfig.h"

namespace {

// IPv4 literals are tested with isInNet, which looks nothing up for a literal (for a name it
// would ask the resolver, on every request). IPv6 literals come with or without brackets,
// depending on the browser; the functions that know IPv6 are not everywhere, so their prefixes
// are compared as text: the first group of fe80::/10 is fe80 to febf, of fc00::/7 fc00 to fdff.
// A colon is tested first: an IPv6 literal has no dot, and isPlainHostName would take it for a
// name and send it direct.
constexpr std::string_view kScriptStart = R"js(function FindProxyForURL(url, host) {
  if (host.indexOf(":") >= 0) {
    var h = host.replace(/^\[|\]$/g, "").toLowerCase();
    if (h == "::1" || /^fe[89ab][0-9a-f]:/.test(h) || /^f[cd][0-9a-f][0-9a-f]:/.test(h))
      return "DIRECT";
  } else if (isPlainHostName(host)) {
    return "DIRECT";
  } else if (/^\d+\.\d+\.\d+\.\d+$/.test(host) &&
             (isInNet(host, "127.0.0.0", "255.0.0.0") ||
              isInNet(host, "10.0.0.0", "255.0.0.0") ||
              isInNet(host, "172.16.0.0", "255.240.0.0") ||
              isInNet(host, "192.168.0.0", "255.255.0.0") ||
              isInNet(host, "169.254.0.0", "255.255.0.0"))) {
    return "DIRECT";
  }
  return "PROXY )js";
constexpr std::string_view kScriptEnd = "\";\n}\n";

// An IPv4 client of a dual-stack socket comes in on an IPv4-mapped address; the device knows it
// by its IPv4 form.
constexpr std::string_view kMappedPrefix = "::ffff:";

} // namespace

bool AsksForAutoConfig(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return path == "/proxy.pac" || path == "/wpad.dat";
}

std::string ProxyAutoConfig(std::string_view address, int port) {
  if (address.starts_with(kMappedPrefix) && address.find('.') != std::string_view::npos)
    address.remove_prefix(kMappedPrefix.size());
  std::string script(kScriptStart);
  if (address.find(':') != std::string_view::npos)
    script.append("[").append(address).append("]");
  else
    script.append(address);
  script.append(":").append(std::to_string(port)).append(kScriptEnd);
  return script;
}

std::string AutoConfigHead(std::size_t length) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}
