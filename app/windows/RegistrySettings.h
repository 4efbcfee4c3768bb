#pragma once
// The settings store on Windows: the values "port" (REG_DWORD) and the text values (REG_SZ) of the
// key HKEY_CURRENT_USER\<subKey>, Software\Calvoran unless another key is given (tests). The
// key is opened for each call and made by the first write. Not thread safe, as Settings. The key
// lies in the user's own hive, which other users cannot read, so a parent proxy's password stays
// theirs.
#include "app/Settings.h"

#include <string>

class RegistrySettings final : public Settings {
public:
  explicit RegistrySettings(std::wstring subKey = L"Software\\Calvoran");

  std::optional<int> readPort() const override;
  void writePort(int port) override;
  std::string readText(const char *name) const override;
  void writeText(const char *name, const std::string &text) override;
  std::string location() const override;
  void sync() override;

private:
  std::wstring subKey_;
};
