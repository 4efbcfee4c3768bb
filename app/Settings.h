#pragma once
// The saved settings: the integer value "port" and the text values "allow", "listen", "log",
// "upstream" and "no-upstream" of the user's settings store for the organisation "Calvoran".
// The parent proxy's URL may hold a password, so the store is readable by its owner only. One
// interface, one store per platform, picked by CMake: QSettings on Linux
// (~/.config/Calvoran.conf, made and kept 0600), the registry on Windows
// (HKEY_CURRENT_USER\Software\Calvoran, "port" a REG_DWORD and the texts REG_SZ, where QSettings
// keeps them there too). A store that cannot be read behaves as an empty one and a failed write is
// dropped: nothing here throws. Not thread safe: owned and used by one thread (the user-interface
// or the headless main thread).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class Settings {
public:
  virtual ~Settings() = default;

  // The stored port when it is a signed 32-bit integer; nothing when the value is missing,
  // empty or anything else (it does not mean port 0).
  virtual std::optional<int> readPort() const = 0;
  // Replaces the stored value, whatever it held, and flushes the store, so the port is kept
  // before the caller goes on (a port that then fails to bind is saved all the same).
  virtual void writePort(int port) = 0;
  // A stored text value as text; empty when the value is missing or empty. A list that the
  // store split at its commas (an INI value written by hand without quotes, a multi-string
  // registry value) is joined again.
  virtual std::string readText(const char *name) const = 0;
  // Replaces the stored value and flushes the store, as writePort does.
  virtual void writeText(const char *name, const std::string &text) = 0;
  // The named text values.
  std::string readAllow() const { return readText("allow"); }
  void writeAllow(const std::string &list) { writeText("allow", list); }
  std::string readListen() const { return readText("listen"); }
  void writeListen(const std::string &list) { writeText("listen", list); }
  // The log view ("connections", "requests", "both").
  std::string readLog() const { return readText("log"); }
  void writeLog(const std::string &view) { writeText("log", view); }
  // Where the store lives, for messages: a file name, or a registry path on Windows.
  virtual std::string location() const = 0;
  // Flushes what is still pending.
  virtual void sync() = 0;
};

// The user's own store, on this platform.
std::unique_ptr<Settings> openUserSettings();

// A port stored as text (an INI file holds text only; a hand-made registry value may be a
// string): a decimal number, with a sign and surrounding white space allowed, that fits in a
// signed 32-bit integer.
std::optional<int> storedPortFromText(std::string_view text);
