#pragma once
// The settings store on Linux: QSettings' native store for the organisation "Calvoran"
// (~/.config/Calvoran.conf), or <directory>/Calvoran.conf when a directory is given (tests).
// Not thread safe, as Settings.
#include "app/Settings.h"

#include <memory>

class QSettings;
class QString;

class QtSettings final : public Settings {
public:
  QtSettings();
  explicit QtSettings(const QString &directory);
  ~QtSettings() override;
  QtSettings(const QtSettings &) = delete;
  QtSettings &operator=(const QtSettings &) = delete;

  std::optional<int> readPort() const override;
  void writePort(int port) override;
  std::string readText(const char *name) const override;
  void writeText(const char *name, const std::string &text) override;
  std::string location() const override;
  void sync() override;

private:
  std::unique_ptr<QSettings> store_;
};
