// The desktop session on Linux. Autostart is the XDG autostart entry, which GNOME, KDE, Xfce and
// the other XDG desktops read at login. There is no system proxy setting common to the
// desktops, so none is set: the option says so. One instance per user: an flock()ed file in
// the runtime folder ($XDG_RUNTIME_DIR, else /tmp with the user's id in its name); bringing the
// first window forward is the window toolkit's business (this unit has no way to reach it).
#include "app/Desktop.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const kAutostartHelp =
    "the entry\n                 ~/.config/autostart/calvoran.desktop";
const char *const kSystemProxyHelp =
    "Linux desktops have no one setting for it: set your desktop's or\n"
    "                 programs' proxy to 127.0.0.1 and the port by hand.";

namespace {

std::string configHome() {
  if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return config;
  const char *home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

std::string autostartFile() { return configHome() + "/autostart/calvoran.desktop"; }

std::string programPath() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "calvoran";
}

// An argument of the entry's Exec key: quoted, with the characters that quoting does not
// protect escaped, and "%" doubled (it starts a field code).
std::string execArgument(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // A backslash is written "\\" in a key's value: the quoting's escape first, then a
    // backslash of the path as the escaped character.
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += "\\\\";
    if (c == '%')
      quoted += '%';
    quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  return quoted + '"';
}

bool makeFolders(const std::string &file) {
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    const std::string folder = file.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

} // namespace

bool autostartEnabled() { return ::access(autostartFile().c_str(), F_OK) == 0; }

bool setAutostart(bool on, std::string &error) {
  const std::string file = autostartFile();
  if (!on) {
    if (std::remove(file.c_str()) == 0 || errno == ENOENT)
      return true;
    error = "cannot remove " + file + ": " + std::strerror(errno);
    return false;
  }
  const std::string entry = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Calvoran\n"
                            "Comment=Small HTTP proxy, started in the tray\n"
                            "Exec=" +
                            execArgument(programPath()) +
                            " --minimized\n"
                            "Icon=calvoran\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n";
  const std::string temporary = file + ".new";
  FILE *out = makeFolders(file) ? std::fopen(temporary.c_str(), "w") : nullptr;
  if (!out) {
    error = "cannot write " + file + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fputs(entry.c_str(), out) >= 0;
  if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), file.c_str()) != 0) {
    error = "cannot write " + file + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> whyNoSystemProxy() {
  return "Linux desktops have no system proxy setting that Calvoran sets; set the desktop's "
         "proxy to 127.0.0.1 and the port by hand";
}

bool setSystemProxy(int, std::string &error) {
  error = *whyNoSystemProxy();
  return false;
}

bool systemProxySet() { return false; }
void restoreSystemProxy() {}
void restoreLeftSystemProxy() {}

SingleInstance::SingleInstance() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string file = runtime && runtime[0] == '/'
                               ? std::string(runtime) + "/calvoran.lock"
                               : "/tmp/calvoran-" + std::to_string(::getuid()) + ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock that cannot be made at all lets this instance run: better two windows than none.
  first_ = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  handle_ = fd;
}

SingleInstance::~SingleInstance() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
}

bool SingleInstance::bringFirstForward() { return false; }
