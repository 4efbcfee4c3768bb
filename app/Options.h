#pragma once
// The command line, as both windows and the headless front end read it, and the texts it
// answers with (--help, --version, usage errors). Toolkit-free; main thread only.
#include <optional>
#include <string>
#include <vector>

// What the command line puts in place of the stored configuration: an absent option keeps what
// is stored, an accepted one is stored.
struct StartOptions {
  std::optional<std::string> allow;
  std::optional<std::string> listen;
  std::optional<std::string> log;
  std::optional<std::string> upstream;
  std::optional<std::string> noUpstream;
};

struct Options : StartOptions {
  bool headless = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> port;
  // --autostart on|off and --system-proxy on|off: what the tray's two choices do, done before
  // the proxy starts (see applyDesktopOptions); --minimized: the window starts in the tray.
  std::optional<bool> autostart;
  std::optional<bool> systemProxy;
  bool minimized = false;
  // Everything else, left for the window toolkit's own options (Qt's -platform...).
  std::vector<char *> rest;
  // Set when the command line is malformed; the rest is then meaningless.
  std::string error;
};

// argv[0] is the program; the pointers in `rest` point into argv.
Options parseOptions(int argc, char **argv);

// The --help text.
std::string usageText();
// The --version text.
std::string versionText();
// Tells `message` on standard error, with a hint at --help; returns the exit status 2.
int usageError(const std::string &message);
