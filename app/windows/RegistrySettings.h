#pragma once
// The settings store on Windows: the values "port" (REG_DWORD), "allow" and "log" (REG_SZ) of the
// key HKEY_CURRENT_USER\<subKey>, Software\Calvoran unless another key is given (tests). The
// key is opened for each call and made by the first write. Not thread safe, as Settings.
#include "app/Settings.h"

#include <string>

class RegistrySettings final : public Settings {
public:
  explicit RegistrySettings(std::wstring subKey = L"Software\\Calvoran");

  std::optional<int> readPort() const override;
  void writePort(int port) override;
  std::string readAllow() const override;
  void writeAllow(const std::string &list) override;
  std::string readLog() const override;
  void writeLog(const std::string &view) override;
  std::string location() const override;
  void sync() override;

private:
  std::wstring subKey_;
};
