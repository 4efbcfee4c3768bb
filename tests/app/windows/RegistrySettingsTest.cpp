// The registry store: what each stored type reads as, and what a write leaves, under a key of
// the test's own in HKEY_CURRENT_USER (removed afterwards). Runs under Wine.
#include "app/windows/RegistrySettings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// Each test works under its own key in HKEY_CURRENT_USER, named after the process id, so two
// copies of the test binary running at once never touch each other's values.
class RegistrySettingsTest : public ::testing::Test {
protected:
  const std::wstring subKey_ = L"Software\\Calvoran-test-" + std::to_wstring(GetCurrentProcessId());

  // RegDeleteTreeW removes the key with all its values. In MissingKeyReadsAsEmpty the key was
  // never created, so the call fails, and its result is ignored.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, subKey_.c_str()); }

  // Writes a value with an exact registry type and exact bytes, bypassing RegistrySettings, so the
  // reader can be given data it never writes itself, such as REG_SZ text without its terminator or
  // a REG_QWORD. ASSERT_EQ inside a void helper returns only from the helper.
  void storeRaw(const wchar_t *name, DWORD type, const std::vector<BYTE> &bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, subKey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
  }

  // The stored value's type and bytes.
  std::pair<DWORD, std::vector<BYTE>> stored(const wchar_t *name) {
    // The 1024-byte buffer is larger than anything these tests write. RegGetValueW sets size to
    // the bytes it copied, and the resize keeps just those. EXPECT_EQ is used because ASSERT_EQ
    // cannot return from a function that returns a value.
    std::vector<BYTE> bytes(1024);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(bytes.size());
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, subKey_.c_str(), name, RRF_RT_ANY, &type,
                           bytes.data(), &size),
              ERROR_SUCCESS);
    bytes.resize(size);
    return {type, bytes};
  }
};

// Gives the UTF-16 bytes of text as a REG_SZ stores them, with the NUL terminator by default. For
// example, L"8083" gives 10 bytes with the terminator and 8 bytes without it.
std::vector<BYTE> utf16(const std::wstring &text, bool terminated = true) {
  const auto *first = reinterpret_cast<const BYTE *>(text.c_str());
  // c_str() guarantees a NUL after the text, so taking one wchar_t past size() stays inside the
  // string.
  return {first, first + (text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t)};
}

// Gives the value's four bytes in the machine's own byte order, which is what RegSetValueExW
// stores for REG_DWORD.
std::vector<BYTE> dword(std::uint32_t value) {
  const auto *first = reinterpret_cast<const BYTE *>(&value);
  return {first, first + sizeof value};
}

} // namespace

// A REG_DWORD is read as a signed int, so 0xffffffff reads as -1. REG_SZ text gives a port only if
// it is a decimal number, with spaces allowed around it and fitting in 32 bits. Every other stored
// type reads as no port.
TEST_F(RegistrySettingsTest, ReadsOnlyADwordOrDecimalTextAsThePort) {
  const struct {
    const char *name;
    DWORD type;
    std::vector<BYTE> bytes;
    std::optional<int> port;
  } cases[] = {
      {"DWORD", REG_DWORD, dword(8081), 8081},
      {"DWORD read as signed", REG_DWORD, dword(0xffffffffu), -1},
      {"decimal text with spaces", REG_SZ, utf16(L" 8082 "), 8082},
      {"text without its terminator", REG_SZ, utf16(L"8083", false), 8083},
      {"number and text", REG_SZ, utf16(L"80a"), std::nullopt},
      {"beyond 32 bits", REG_SZ, utf16(L"4294975376"), std::nullopt},
      {"empty text", REG_SZ, utf16(L""), std::nullopt},
      {"QWORD", REG_QWORD, {0x93, 0x1f, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"binary", REG_BINARY, {0x93, 0x1f, 0, 0}, std::nullopt},
  };
  // All cases overwrite the same "port" value, and each read uses a newly made RegistrySettings.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    storeRaw(L"port", c.type, c.bytes);
    EXPECT_EQ(RegistrySettings(subKey_).readPort(), c.port);
  }
}

// REG_SZ text comes back unchanged but converted to UTF-8; the é in the second case becomes two
// bytes. The strings of a REG_MULTI_SZ are joined with commas. A number reads as an empty list.
TEST_F(RegistrySettingsTest, ReadsTheListsFromTextOrAListOfTexts) {
  const struct {
    const char *name;
    DWORD type;
    std::vector<BYTE> bytes;
    std::string list;
  } cases[] = {
      {"text", REG_SZ, utf16(L" 10.0.0.0/8 , ::1"), " 10.0.0.0/8 , ::1"},
      {"text beyond ASCII", REG_SZ, utf16(L"r\u00e9seau"), "r\xc3\xa9seau"},
      {"list of texts", REG_MULTI_SZ, utf16(std::wstring(L"10.0.0.0/8\0::1\0", 16)),
       "10.0.0.0/8,::1"},
      {"a number", REG_DWORD, dword(1), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    storeRaw(L"allow", c.type, c.bytes);
    EXPECT_EQ(RegistrySettings(subKey_).readAllow(), c.list);
    // The listening addresses are read the same way, from a value of their own.
    storeRaw(L"listen", c.type, c.bytes);
    EXPECT_EQ(RegistrySettings(subKey_).readListen(), c.list);
  }
}

// With no key at all, nothing fails: the port reads as nullopt and both lists read as empty.
TEST_F(RegistrySettingsTest, MissingKeyReadsAsEmpty) {
  const RegistrySettings settings(subKey_);
  EXPECT_EQ(settings.readPort(), std::nullopt);
  EXPECT_EQ(settings.readAllow(), "");
  EXPECT_EQ(settings.readListen(), "");
}

// Each write replaces the previous value of the same name. The port is stored as REG_DWORD, and
// the lists as REG_SZ with a terminator. location() gives the full path, hive name first.
TEST_F(RegistrySettingsTest, WritesADwordPortAndTextLists) {
  RegistrySettings settings(subKey_);
  settings.writePort(-2);
  settings.writePort(8084); // replaces
  settings.writeAllow("192.168.0.0/16,::1");
  settings.writeListen("127.0.0.1,::1");
  EXPECT_EQ(stored(L"port"), std::make_pair(DWORD{REG_DWORD}, dword(8084)));
  EXPECT_EQ(stored(L"allow"), std::make_pair(DWORD{REG_SZ}, utf16(L"192.168.0.0/16,::1")));
  EXPECT_EQ(stored(L"listen"), std::make_pair(DWORD{REG_SZ}, utf16(L"127.0.0.1,::1")));
  EXPECT_EQ(RegistrySettings(subKey_).readPort(), 8084);
  EXPECT_EQ(settings.location(),
            "HKEY_CURRENT_USER\\Software\\Calvoran-test-" + std::to_string(GetCurrentProcessId()));
}
