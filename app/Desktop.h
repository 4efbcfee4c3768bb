#pragma once
// What the program does with the user's desktop session beyond its window: starting when the
// user logs in (autostart), serving as the session's system proxy, and running once per user.
// One platform unit each (app/windows/Desktop.cpp, app/posix/Desktop.cpp), picked by CMake; the
// rules both share (the command line's options, the stored choice) in app/Desktop.cpp. Main
// thread only.
#include "app/ProxyControl.h"

#include <cstdint>
#include <optional>
#include <string>

class Settings;
struct Options;

// For --help: where the autostart entry lives, and which system proxy setting is used (or that
// there is none here).
extern const char *const kAutostartHelp;
extern const char *const kSystemProxyHelp;

// Starting with the session: the Run value "Calvoran" under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run on Windows, the XDG autostart
// entry ~/.config/autostart/calvoran.desktop on Linux, each starting this program (the running
// executable) with --minimized. setAutostart is false, with `error` saying why, when the entry
// could not be written or removed; removing a missing entry succeeds.
bool autostartEnabled();
bool setAutostart(bool on, std::string &error);

// The session's system proxy: on Windows the user's WinINet settings (ProxyEnable, ProxyServer,
// ProxyOverride under HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings), which
// running programs are told of at once.
// Why this session has no system proxy setting the program can set; nothing when it has one.
std::optional<std::string> whyNoSystemProxy();
// Points the session at 127.0.0.1:`port`, local names direct. The values found first are kept
// (under HKCU\Software\Calvoran\SystemProxy on Windows) until restoreSystemProxy; a later call
// for another port keeps them as they are. False, with `error`, when it failed.
bool setSystemProxy(int port, std::string &error);
// Whether this process has the system proxy set.
bool systemProxySet();
// Puts back the kept values, unless the user changed the setting since it was set: then the
// user's values stay. The kept values are forgotten either way. Nothing to do when none are kept.
void restoreSystemProxy();
// At start: puts back, as restoreSystemProxy does, values kept by a run that ended without
// putting them back (killed, crashed), when no running instance has the setting in place.
void restoreLeftSystemProxy();

// One window per user: the first instance holds a system-wide lock (a named mutex on Windows,
// a lock file in $XDG_RUNTIME_DIR on Linux) for as long as this object lives.
class SingleInstance {
public:
  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance &) = delete;
  SingleInstance &operator=(const SingleInstance &) = delete;
  // Whether this is the first instance (the lock is this one's).
  bool first() const { return first_; }
  // Asks the first instance's window to come forward (shown, restored, in front); false where
  // that cannot be done from here (no window found in time, or no way on this platform).
  static bool bringFirstForward();

private:
  bool first_ = false;
  std::intptr_t handle_ = -1; // the platform's: a HANDLE or a file descriptor
};

// The stored choice of the tray's "Use as system proxy" ("system-proxy": "on" or "off").
bool systemProxyChosen(const Settings &settings);
void chooseSystemProxy(Settings &settings, bool on);

// The command line's --autostart and --system-proxy, before the proxy starts: the autostart
// entry written or removed, the system-proxy choice stored. False with `error` when one could
// not be done (an unavailable system proxy among them); what was done stays done.
bool applyDesktopOptions(const Options &options, Settings &settings, std::string &error);

// After the proxy started on `port` (or failed to): the system proxy set to it when it is
// chosen and the proxy runs; a failure is told to `log` as kErrorPrefix + why.
void followSystemProxyChoice(const Settings &settings, bool proxyActive, int port,
                             const LogSink &log);
