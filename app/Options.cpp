/*
 * Turns argv into Options and builds the texts the program answers with: --help, --version and
 * usage errors. Parsing stops at the first malformed option and leaves its message in
 * Options::error. The help text is put together from fixed paragraphs and per-platform sentences
 * from other units (stopping, settings, autostart, system proxy, window options).
 */
#include "app/Options.h"

#include "app/Desktop.h"
#include "app/Platform.h"
#include "app/Window.h"

#include <cstdio>
#include <string_view>

Options parseOptions(int argc, char **argv) {
  Options options;
  // An option with a value, as "--name VALUE" or "--name=VALUE": whether argv[i] is one.
  auto valued = [&](int &i, std::string_view name, std::optional<std::string> &into) {
    // Options with values may be written as "--name VALUE" or "--name=VALUE". The name must match
    // whole, so "--portal" is not "--port".
    const std::string_view arg = argv[i];
    if (arg == name) {
      // With no value left, the error is set but true is still returned, so the name never lands
      // in `rest`; the loop then stops on the error.
      if (i + 1 >= argc)
        options.error = "option '" + std::string(name) + "' requires an argument";
      else
        into = argv[++i];
      return true;
    }
    // The character right after the name must be '=', so "--port=" gives an empty value. That is
    // what the help means by an empty LIST or URL.
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      into = std::string(arg.substr(name.size() + 1));
      return true;
    }
    return false;
  };
  // "--name on|off": whether argv[i] is one; anything but "on" or "off" is an error.
  auto onOff = [&](int &i, std::string_view name, std::optional<bool> &into) {
    std::optional<std::string> text;
    // When valued returned true but set an error, `text` stays empty. The check below then skips
    // it and keeps the first message.
    if (!valued(i, name, text))
      return false;
    // The match is exact: "--autostart yes" or "--autostart ON" is an error, not off.
    if (text == "on" || text == "off")
      into = text == "on";
    else if (text && options.error.empty())
      options.error =
          "option '" + std::string(name) + "' takes \"on\" or \"off\", not \"" + *text + "\"";
    return true;
  };
  // Nothing after the first error is looked at.
  for (int i = 1; i < argc && options.error.empty(); ++i) {
    const std::string_view arg = argv[i];
    // A flag given twice just sets it again. A later valued option replaces an earlier one, since
    // each match assigns `into` anew.
    if (arg == "--minimized")
      options.minimized = true;
    else if (onOff(i, "--autostart", options.autostart) ||
             onOff(i, "--system-proxy", options.systemProxy))
      continue;
    else if (arg == "--headless")
      options.headless = true;
    else if (arg == "-h" || arg == "--help")
      options.help = true;
    else if (arg == "--version")
      options.version = true;
    else if (!valued(i, "--port", options.port) && !valued(i, "--allow", options.allow) &&
             !valued(i, "--listen", options.listen) && !valued(i, "--log", options.log) &&
             !valued(i, "--upstream", options.upstream) &&
             !valued(i, "--no-upstream", options.noUpstream))
      options.rest.push_back(argv[i]);
  }
  // On error the other fields may be partly filled; callers check `error` first.
  return options;
}

std::string usageText() {
  // Raw strings keep the help's line breaks and indentation as written. The platform sentences are
  // spliced in where they fit, each expected to continue the text around it.
  return std::string(R"(Usage: calvoran [--headless] [--port PORT] [--allow LIST]
                [--listen ADDRESSES] [--log VIEW] [--upstream URL] [--no-upstream LIST]
                [--minimized] [--autostart on|off] [--system-proxy on|off]
A small HTTP proxy: relays requests of every HTTP method (GET, POST, PUT, DELETE, PATCH,
OPTIONS, the WebDAV methods and the rest) to the origin server named in the URL, with their
bodies streamed as they arrive, and opens CONNECT tunnels for encrypted (HTTPS) traffic, on one
TCP port of every local IPv4 and IPv6 address, for clients on local networks. Without options it
opens its window and listens on the saved port (8080 unless another was saved).

  --headless     run without a window: the log goes to standard output, one line each, and
                 )") +
         kStopHelp + kNoDisplayHelp + R"(
  --port PORT    listen on PORT instead of the saved port, as if PORT had been typed into the
                 port field (digits only, 1 to 65535): it is saved when it is accepted.
  --minimized    start with the window hidden, as an icon in the notification area (tray).
  --autostart on|off
                 start Calvoran (minimized) when you log in, or no longer: )" +
         kAutostartHelp + R"(
  --system-proxy on|off
                 make Calvoran the proxy of this session's programs while it runs, and put
                 back the settings found before when it stops; saved, like the tray's choice.
                 )" +
         kSystemProxyHelp + R"(
  --allow LIST   serve the clients in LIST instead of the saved list: IPv4 and IPv6
                 addresses and CIDR blocks separated by commas (192.0.2.7, 198.51.100.0/24,
                 2001:db8::/32), or "all" for everyone. LIST replaces the default, so name
                 your own networks in it too. It is saved when it is accepted; a malformed
                 list is refused and nothing is saved. An empty LIST restores the default.
  --listen ADDRESSES
                 listen on these addresses of this machine only, instead of every IPv4 and
                 IPv6 address: addresses separated by commas, "127.0.0.1,::1" for this
                 machine alone, "192.168.1.10" for one interface, "0.0.0.0" for every IPv4
                 address, "::" for every IPv6 one. Saved when accepted; an address that is
                 malformed or not this machine's is refused and nothing is saved. Empty
                 ADDRESSES restore the default.
  --log VIEW     which lines the log shows besides start, stop, errors and refused
                 clients: "connections" (a line when each client connects and one when it
                 disconnects), "requests" (a line per request: method, URL without its
                 query, status, size and time) or "both" (the default). It is saved when it
                 is accepted.
  --upstream URL send relayed requests and tunnels on through a parent proxy:
                 http://[user:password@]host:port or socks5://[user:password@]host:port
                 (special characters in the user name and password percent-encoded). It is
                 saved when it is accepted; an empty URL goes back to connecting directly.
  --no-upstream LIST
                 the targets that go direct all the same, separated by commas: host names
                 (example.com and every name under it; .example.com only the names under
                 it), addresses and CIDR blocks (for targets named by address), or "*".
                 "none" sends everything to the parent; an empty LIST restores the default,
                 localhost and the local networks listed below. Saved when accepted.
  -h, --help     show this help and exit
  --version      show the version and exit

Which clients are served: by default only those on local networks, that is loopback
(127.0.0.0/8, ::1), the private ranges 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, the shared
range 100.64.0.0/10 (carrier-grade NAT, overlay VPNs), link-local addresses (169.254.0.0/16,
fe80::/10) and IPv6 unique local addresses (fc00::/7). Any other client gets "403 Forbidden"
and its request goes nowhere. Widen this with --allow, for example
  calvoran --allow 127.0.0.1,192.168.0.0/16,203.0.113.0/24

The saved settings live in )" +
         kSettingsHelp +
         " (values \"port\", \"allow\", \"listen\", \"log\", \"upstream\" and \"no-upstream\";\n"
         "readable by you only, as the parent proxy's password is kept there).\n" +
         kWindowOptionsHelp;
}

// CALVORAN_VERSION is a macro that must be defined when this unit is compiled.
std::string versionText() { return std::string("calvoran ") + CALVORAN_VERSION + "\n"; }

int usageError(const std::string &message) {
  std::fprintf(stderr, "calvoran: %s\nTry 'calvoran --help' for more information.\n",
               message.c_str());
  // Usage errors exit with 2. A failure to start or to apply an option exits with 1.
  return 2;
}
