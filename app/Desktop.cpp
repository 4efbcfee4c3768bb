/*
 * Keeps the tray's "Use as system proxy" choice in the settings store as "on" or "off", and
 * carries out the command line's --system-proxy and --autostart before the proxy starts. After the
 * start, followSystemProxyChoice sets the session's system proxy only when that choice is on and
 * the proxy runs.
 */
#include "app/Desktop.h"

#include "app/Options.h"
#include "app/Settings.h"

bool systemProxyChosen(const Settings &settings) {
  // Any other stored text, a missing value among them, reads as off.
  return settings.readText("system-proxy") == "on";
}

void chooseSystemProxy(Settings &settings, bool on) {
  settings.writeText("system-proxy", on ? "on" : "off");
}

bool applyDesktopOptions(const Options &options, Settings &settings, std::string &error) {
  if (options.systemProxy) {
    if (*options.systemProxy) {
      // "on" is refused, and nothing is stored, when the session has no system proxy to set; "off"
      // is always stored.
      if (const std::optional<std::string> why = whyNoSystemProxy()) {
        error = "--system-proxy on: " + *why;
        return false;
      }
    }
    chooseSystemProxy(settings, *options.systemProxy);
  }
  if (options.autostart && !setAutostart(*options.autostart, error)) {
    // `error` already holds setAutostart's reason, so the option's name goes in front of it.
    error = "--autostart: " + error;
    return false;
  }
  return true;
}

void followSystemProxyChoice(const Settings &settings, bool proxyActive, int port,
                             const LogSink &log) {
  if (!proxyActive || !systemProxyChosen(settings))
    return;
  std::string error;
  if (!setSystemProxy(port, error))
    log(kErrorPrefix + ("the system proxy could not be set: " + error));
}
