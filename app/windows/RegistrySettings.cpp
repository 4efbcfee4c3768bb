#include "app/windows/RegistrySettings.h"

#include "app/windows/Wide.h"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>
#include <windows.h>

namespace {

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// A value as it is stored: its type and its bytes; nothing when the key or value is missing.
struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

std::optional<Value> readValue(const std::wstring &subKey, const wchar_t *name) {
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey.c_str(), 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS)
    return std::nullopt;
  const Key key(raw);
  // The value may grow between the two calls; a few tries, then it is taken as unreadable.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Value value;
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS)
      return std::nullopt;
    value.bytes.resize(size);
    const LONG status =
        RegQueryValueExW(key.get(), name, nullptr, &value.type, value.bytes.data(), &size);
    if (status == ERROR_MORE_DATA)
      continue;
    if (status != ERROR_SUCCESS)
      return std::nullopt;
    value.bytes.resize(size);
    return value;
  }
  return std::nullopt;
}

void writeValue(const std::wstring &subKey, const wchar_t *name, DWORD type, const void *data,
                std::size_t size) {
  HKEY raw = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, subKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &raw, nullptr) != ERROR_SUCCESS)
    return; // a failed write is dropped, as the interface says
  const Key key(raw);
  RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE *>(data),
                 static_cast<DWORD>(size));
}

// The UTF-16 strings of a string value: one for REG_SZ, each of a REG_MULTI_SZ. Stored strings
// need not end with their terminator, so the length comes from the size.
std::vector<std::wstring> strings(const Value &value) {
  std::wstring all(value.bytes.size() / sizeof(wchar_t), L'\0');
  std::copy(value.bytes.begin(),
            value.bytes.begin() + static_cast<std::ptrdiff_t>(all.size() * sizeof(wchar_t)),
            reinterpret_cast<BYTE *>(all.data()));
  std::vector<std::wstring> result;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find(L'\0', start);
    if (end == std::wstring::npos)
      end = all.size();
    if (end == start && value.type == REG_MULTI_SZ)
      break; // the empty string that ends the list
    result.push_back(all.substr(start, end - start));
    if (value.type != REG_MULTI_SZ)
      break;
    start = end + 1;
  }
  return result;
}

bool isString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

} // namespace

std::unique_ptr<Settings> openUserSettings() { return std::make_unique<RegistrySettings>(); }

RegistrySettings::RegistrySettings(std::wstring subKey) : subKey_(std::move(subKey)) {}

std::optional<int> RegistrySettings::readPort() const {
  const std::optional<Value> value = readValue(subKey_, L"port");
  if (!value)
    return std::nullopt;
  if (value->type == REG_DWORD && value->bytes.size() == sizeof(std::uint32_t)) {
    std::uint32_t number = 0;
    std::copy(value->bytes.begin(), value->bytes.end(), reinterpret_cast<BYTE *>(&number));
    // A DWORD is read as a signed number, as it was written.
    return static_cast<int>(number);
  }
  if (isString(value->type)) {
    const std::vector<std::wstring> texts = strings(*value);
    return texts.empty() ? std::nullopt : storedPortFromText(narrow(texts.front()));
  }
  return std::nullopt;
}

void RegistrySettings::writePort(int port) {
  const auto number = static_cast<std::uint32_t>(port);
  writeValue(subKey_, L"port", REG_DWORD, &number, sizeof number);
}

std::string RegistrySettings::readText(const char *name) const {
  const std::optional<Value> value = readValue(subKey_, widen(name).c_str());
  if (!value || !(isString(value->type) || value->type == REG_MULTI_SZ))
    return {};
  std::string list;
  for (const std::wstring &text : strings(*value)) {
    if (!list.empty())
      list += ',';
    list += narrow(text);
  }
  return list;
}

void RegistrySettings::writeText(const char *name, const std::string &value) {
  const std::wstring text = widen(value);
  // With its terminator, as REG_SZ values are stored.
  writeValue(subKey_, widen(name).c_str(), REG_SZ, text.c_str(),
             (text.size() + 1) * sizeof(wchar_t));
}

std::string RegistrySettings::location() const { return "HKEY_CURRENT_USER\\" + narrow(subKey_); }

// Registry writes are seen by every reader as soon as RegSetValueExW returns; the system writes
// them to disk by itself, and RegFlushKey would only make each write slow.
void RegistrySettings::sync() {}
