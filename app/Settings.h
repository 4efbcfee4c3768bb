#pragma once
// The saved listening port and allowed-client list: the integer value "port" and the text
// value "allow" of the user's settings store for the organisation "Calvoran"
// (~/.config/Calvoran.conf on Linux, HKEY_CURRENT_USER\Software\Calvoran on Windows), or of
// <directory>/Calvoran.conf when a directory is given (tests). A store that cannot be read behaves
// as an empty one and a failed write is dropped: nothing here throws. Not thread safe: owned and
// used by one thread (the user-interface or the headless main thread).
#include <memory>
#include <optional>
#include <string>

class QSettings;
class QString;

class Settings {
public:
  Settings();
  explicit Settings(const QString &directory);
  ~Settings();
  Settings(const Settings &) = delete;
  Settings &operator=(const Settings &) = delete;

  // The stored port when it is a signed 32-bit integer; nothing when the value is missing,
  // empty or anything else (it does not mean port 0).
  std::optional<int> readPort() const;
  // Replaces the stored value, whatever it held, and flushes the store, so the port is on disk
  // before the caller goes on (a port that then fails to bind is saved all the same).
  void writePort(int port);
  // The stored allowed-client list as text; empty when the value is missing or empty. A list
  // that the store split at its commas (an INI value written by hand without quotes) is joined
  // again.
  std::string readAllow() const;
  // Replaces the stored list and flushes the store, as writePort does.
  void writeAllow(const std::string &list);
  // Where the store lives, for messages: a file name, or a registry path on Windows.
  std::string location() const;
  // Flushes what is still pending.
  void sync();

private:
  std::unique_ptr<QSettings> store_;
};
