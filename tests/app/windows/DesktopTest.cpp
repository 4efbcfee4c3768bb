// The desktop unit on Windows, under Wine: the system proxy set over the user's WinINet values
// and put back, never over a change the user made meanwhile; the Run value. Works on the Wine
// prefix's own HKEY_CURRENT_USER, putting back what it found.
#include "app/Desktop.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

namespace {

constexpr const wchar_t *kInternet =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<std::wstring> text(const wchar_t *name) {
  wchar_t value[512] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternet, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

std::optional<DWORD> number(const wchar_t *name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternet, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

void setText(const wchar_t *name, const std::wstring &value) {
  RegSetKeyValueW(HKEY_CURRENT_USER, kInternet, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

struct Values {
  std::optional<DWORD> enable;
  std::optional<std::wstring> server;
  std::optional<std::wstring> override;
  bool operator==(const Values &) const = default;
};

Values current() { return {number(L"ProxyEnable"), text(L"ProxyServer"), text(L"ProxyOverride")}; }

class SystemProxyTest : public ::testing::Test {
protected:
  void SetUp() override {
    const DWORD off = 0;
    RegSetKeyValueW(HKEY_CURRENT_USER, kInternet, L"ProxyEnable", REG_DWORD, &off, sizeof off);
    setText(L"ProxyServer", L"192.0.2.1:3128");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kInternet, L"ProxyOverride");
    users_ = current();
  }
  void TearDown() override { restoreSystemProxy(); }

  Values users_;
  const Values ours_{1, L"127.0.0.1:8080", L"<local>"};
};

} // namespace

TEST_F(SystemProxyTest, SetThenRestoredPutsBackTheUsersValues) {
  std::string error;
  ASSERT_TRUE(setSystemProxy(8080, error)) << error;
  EXPECT_TRUE(systemProxySet());
  EXPECT_EQ(current(), ours_);
  // A new port keeps the values found first.
  ASSERT_TRUE(setSystemProxy(8081, error)) << error;
  EXPECT_EQ(current().server, std::optional<std::wstring>(L"127.0.0.1:8081"));
  restoreSystemProxy();
  EXPECT_FALSE(systemProxySet());
  // The override list the user did not have is gone again.
  EXPECT_EQ(current(), users_);
  // Nothing is kept any more: a second restore changes nothing.
  setText(L"ProxyServer", L"198.51.100.7:8080");
  restoreSystemProxy();
  EXPECT_EQ(current().server, std::optional<std::wstring>(L"198.51.100.7:8080"));
}

TEST_F(SystemProxyTest, AChangeTheUserMadeMeanwhileStays) {
  std::string error;
  ASSERT_TRUE(setSystemProxy(8080, error)) << error;
  setText(L"ProxyOverride", L"<local>;*.corp.example");
  const Values changed = current();
  restoreSystemProxy();
  EXPECT_EQ(current(), changed);
  // Set again after the user's change: theirs is what comes back.
  ASSERT_TRUE(setSystemProxy(8080, error)) << error;
  restoreSystemProxy();
  EXPECT_EQ(current(), changed);
}

TEST(Autostart, RunValueIsWrittenAndRemoved) {
  std::string error;
  ASSERT_TRUE(setAutostart(true, error)) << error;
  EXPECT_TRUE(autostartEnabled());
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                         L"Calvoran", RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  const std::wstring command = value;
  EXPECT_EQ(command.front(), L'"');
  EXPECT_TRUE(command.ends_with(L".exe\" --minimized"))
      << std::string(command.begin(), command.end());
  ASSERT_TRUE(setAutostart(false, error)) << error;
  EXPECT_FALSE(autostartEnabled());
  EXPECT_TRUE(setAutostart(false, error)) << error;
}
