#include "app/Program.h"

#include "app/Headless.h"
#include "app/Settings.h"
#include "app/qt/Skin.h"
#include "app/qt/Unit1.h"
#include "app/qt/Unit2.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kUsage = R"(Usage: calvoran [--headless] [--port PORT] [--allow LIST]
A small HTTP proxy: relays GET, POST and HEAD requests and tunnels CONNECT (HTTPS), on one TCP
port of every local IPv4 address, for clients on local networks. Without options it opens its
window and listens on the saved port (8080 unless another was saved).

  --headless     run without a window: the log goes to standard output, one line each, and
                 SIGINT or SIGTERM stops the proxy (exit status 0; 1 when it could not start).
                 This is also how Calvoran runs when there is no display.
  --port PORT    listen on PORT instead of the saved port, as if PORT had been typed into the
                 port field: it is saved when it is accepted.
  --allow LIST   serve the clients in LIST instead of the saved list: IPv4 and IPv6
                 addresses and CIDR blocks separated by commas (192.0.2.7, 198.51.100.0/24,
                 2001:db8::/32), or "all" for everyone. LIST replaces the default, so name
                 your own networks in it too. It is saved when it is accepted; a malformed
                 list is refused and nothing is saved. An empty LIST restores the default.
  -h, --help     show this help and exit
  --version      show the version and exit

Which clients are served: by default only those on local networks, that is loopback
(127.0.0.0/8, ::1), the private ranges 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, the shared
range 100.64.0.0/10 (carrier-grade NAT, overlay VPNs), link-local addresses (169.254.0.0/16,
fe80::/10) and IPv6 unique local addresses (fc00::/7). Any other client gets "403 Forbidden"
and its request goes nowhere. Widen this with --allow, for example
  calvoran --allow 127.0.0.1,192.168.0.0/16,203.0.113.0/24

The saved port and list live in ~/.config/Calvoran.conf (values "port" and "allow").
Qt's own options (-platform, -style...) are accepted with the window.
)";

struct Options {
  bool headless = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> port;
  std::optional<std::string> allow;
  // Everything else, left for Qt's own options in window mode.
  std::vector<char *> rest;
  std::string error;
};

Options parse(int argc, char **argv) {
  Options options;
  // An option with a value, as "--name VALUE" or "--name=VALUE": whether argv[i] is one.
  auto valued = [&](int &i, std::string_view name, std::optional<std::string> &into) {
    const std::string_view arg = argv[i];
    if (arg == name) {
      if (i + 1 >= argc)
        options.error = "option '" + std::string(name) + "' requires an argument";
      else
        into = argv[++i];
      return true;
    }
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      into = std::string(arg.substr(name.size() + 1));
      return true;
    }
    return false;
  };
  for (int i = 1; i < argc && options.error.empty(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless")
      options.headless = true;
    else if (arg == "-h" || arg == "--help")
      options.help = true;
    else if (arg == "--version")
      options.version = true;
    else if (!valued(i, "--port", options.port) && !valued(i, "--allow", options.allow))
      options.rest.push_back(argv[i]);
  }
  return options;
}

int usageError(const std::string &message) {
  std::fprintf(stderr, "calvoran: %s\nTry 'calvoran --help' for more information.\n",
               message.c_str());
  return 2;
}

bool hasDisplay() {
#ifdef Q_OS_LINUX
  auto set = [](const char *name) {
    const char *value = std::getenv(name);
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

// The window system platform Qt will use: "-platform NAME" on the command line, else
// QT_QPA_PLATFORM; empty for Qt's default.
std::string_view chosenPlatform(const Options &options) {
  for (std::size_t i = 0; i < options.rest.size(); ++i) {
    const std::string_view arg = options.rest[i];
    if ((arg == "-platform" || arg == "--platform") && i + 1 < options.rest.size())
      return options.rest[i + 1];
    if (arg.starts_with("-platform="))
      return arg.substr(10);
  }
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  return platform ? platform : "";
}

// Qt's default and the desktop platforms need a display; offscreen, VNC or a frame buffer
// (which a user picks by name) do not.
bool needsDisplay(std::string_view platform) {
  return platform.empty() || platform.find("xcb") != std::string_view::npos ||
         platform.find("wayland") != std::string_view::npos;
}

int runWindow(char *program, const Options &options) {
  // Both outlive the application object, which keeps references to them.
  std::vector<char *> qtArgs{program};
  qtArgs.insert(qtArgs.end(), options.rest.begin(), options.rest.end());
  qtArgs.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArgs.size()) - 1;

  QApplication application(qtArgc, qtArgs.data());
  // Whatever Qt did not take as its own is not ours either.
  const QStringList left = QCoreApplication::arguments();
  if (left.size() > 1)
    return usageError("unrecognized option '" + left[1].toStdString() + "'");
  QApplication::setApplicationName(QStringLiteral("Calvoran"));
  QApplication::setApplicationVersion(QStringLiteral(CALVORAN_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("calvoran"));
  applySkin(application);

  std::optional<QString> portText;
  if (options.port)
    portText = QString::fromStdString(*options.port);
  // Creating the main window starts the proxy; the About window comes after, hidden.
  TfMain fMain(std::make_unique<Settings>(), portText, options.allow);
  TfAbout fAbout(fMain);
  fMain.SetAboutWindow(&fAbout);
  fMain.show();
  return QApplication::exec();
}

} // namespace

int calvoranMain(int argc, char **argv) {
  // Request and response bodies of a few hundred KiB come and go with every request. With the
  // threshold fixed, their memory goes back to the system when they are freed; left dynamic,
  // glibc raises it after the first such free and keeps later bodies in its heaps for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const Options options = parse(argc, argv);
  if (!options.error.empty())
    return usageError(options.error);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("calvoran %s\n", CALVORAN_VERSION);
    return 0;
  }
  const bool noDisplay =
      !options.headless && !hasDisplay() && needsDisplay(chosenPlatform(options));
  if (options.headless || noDisplay) {
    if (!options.rest.empty())
      return usageError(std::string("unrecognized option '") + options.rest.front() + "'");
    if (noDisplay)
      std::fputs("calvoran: no display (DISPLAY and WAYLAND_DISPLAY are unset); running headless\n",
                 stderr);
    Settings settings;
    return runHeadless(settings, options.port, options.allow);
  }
  return runWindow(argv[0], options);
}
