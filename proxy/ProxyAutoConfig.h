#pragma once
// The proxy auto-config script this proxy hands to other devices (phones, other computers)
// whose "automatic proxy configuration" URL points at it: every URL goes through this proxy at
// the address the device reached it on; plain host names and the local networks go direct.
// Pure functions of their arguments; any thread.
#include <cstddef>
#include <string>
#include <string_view>

// Whether an origin-form request target asks for the script: "/proxy.pac", or "/wpad.dat" as
// automatic discovery asks for it; a query after either is ignored.
bool AsksForAutoConfig(std::string_view target);

// The script that sends everything but local destinations to `address` (an IPv4 or IPv6 address
// as the system writes it) and `port`.
std::string ProxyAutoConfig(std::string_view address, int port);

// The head of the answer that carries a script of `length` bytes: 200, the script's content
// type and length, and the close that follows every answer.
std::string AutoConfigHead(std::size_t length);
