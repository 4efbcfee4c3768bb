#pragma once
// The saved listening port: the integer value "port" of the user's settings store for the
// organisation "Calvoran" (~/.config/Calvoran.conf on Linux, HKEY_CURRENT_USER\Software\Calvoran
// on Windows), or of <directory>/Calvoran.conf when a directory is given (tests). A store that
// cannot be read behaves as an empty one and a failed write is dropped: nothing here throws.
// Not thread safe: owned and used by one thread (the user-interface or the headless main thread).
#include <memory>
#include <optional>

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
  // Flushes what is still pending.
  void sync();

private:
  std::unique_ptr<QSettings> store_;
};
