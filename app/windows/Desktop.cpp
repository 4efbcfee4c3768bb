// The desktop session on Windows: the Run value for autostart, the user's WinINet proxy
// settings (which browsers and most programs follow) as the system proxy, and named mutexes in
// the session's namespace, with the user's name in them, for the single window and for the
// instance that has the system proxy set. A killed process leaves no mutex behind (the system
// closes its handles), which is how the next start tells a setting left behind from one still
// in use.
#include "app/Desktop.h"

#include "app/windows/ControlIds.h"
#include "app/windows/Wide.h"

#include <windows.h>

#include <wininet.h>

#include <vector>

const char *const kAutostartHelp =
    "the value \"Calvoran\" of\n"
    "                 HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char *const kSystemProxyHelp = "The setting is the user's Internet Options proxy (WinINet).";

namespace {

constexpr const wchar_t *kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t *kRunValue = L"Calvoran";
constexpr const wchar_t *kInternetKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The values found before, by their own names (a value that was missing is missing here too),
// and kMarker: the ProxyServer this program wrote.
constexpr const wchar_t *kKeptKey = L"Software\\Calvoran\\SystemProxy";
constexpr const wchar_t *kMarker = L"Set";
constexpr const wchar_t *kNames[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"};
constexpr const wchar_t *kLocal = L"<local>";

// Set while this process has the system proxy set.
HANDLE ownerMutex = nullptr;

struct Raw {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

std::optional<Raw> readRaw(const wchar_t *key, const wchar_t *name) {
  Raw raw;
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &raw.type, nullptr,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  raw.bytes.resize(size);
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &raw.type,
                   raw.bytes.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  raw.bytes.resize(size);
  return raw;
}

bool writeRaw(const wchar_t *key, const wchar_t *name, DWORD type, const void *data,
              std::size_t size) {
  return RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, data, static_cast<DWORD>(size)) ==
         ERROR_SUCCESS;
}

bool writeString(const wchar_t *key, const wchar_t *name, const std::wstring &text) {
  return writeRaw(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

std::optional<std::wstring> readString(const wchar_t *key, const wchar_t *name) {
  const std::optional<Raw> raw = readRaw(key, name);
  if (!raw || (raw->type != REG_SZ && raw->type != REG_EXPAND_SZ))
    return std::nullopt;
  std::wstring text(raw->bytes.size() / sizeof(wchar_t), L'\0');
  std::copy(raw->bytes.begin(),
            raw->bytes.begin() + static_cast<std::ptrdiff_t>(text.size() * sizeof(wchar_t)),
            reinterpret_cast<BYTE *>(text.data()));
  while (!text.empty() && text.back() == L'\0')
    text.pop_back();
  return text;
}

std::optional<DWORD> readDword(const wchar_t *key, const wchar_t *name) {
  const std::optional<Raw> raw = readRaw(key, name);
  if (!raw || raw->type != REG_DWORD || raw->bytes.size() != sizeof(DWORD))
    return std::nullopt;
  DWORD value = 0;
  std::copy(raw->bytes.begin(), raw->bytes.end(), reinterpret_cast<BYTE *>(&value));
  return value;
}

std::wstring mutexName(const wchar_t *what) {
  wchar_t user[256] = L"";
  DWORD length = 256;
  GetUserNameW(user, &length);
  // A backslash would name a namespace.
  std::wstring name = std::wstring(L"Local\\Calvoran-") + what + L"-" + user;
  for (std::size_t i = 6; i < name.size(); ++i)
    if (name[i] == L'\\')
      name[i] = L'_';
  return name;
}

// Tells running programs to read the settings again.
void announce() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

// Whether the settings are still as this program wrote them (`server` in the marker).
bool stillOurs(const std::wstring &server) {
  return readDword(kInternetKey, L"ProxyEnable") == DWORD{1} &&
         readString(kInternetKey, L"ProxyServer") == server &&
         readString(kInternetKey, L"ProxyOverride") == std::wstring(kLocal);
}

// Puts the kept values back when the settings are still ours; forgets them either way.
void putBack() {
  const std::optional<std::wstring> marker = readString(kKeptKey, kMarker);
  if (!marker)
    return;
  if (stillOurs(*marker)) {
    for (const wchar_t *name : kNames) {
      if (const std::optional<Raw> kept = readRaw(kKeptKey, name))
        writeRaw(kInternetKey, name, kept->type, kept->bytes.data(), kept->bytes.size());
      else
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kInternetKey, name);
    }
    announce();
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, kKeptKey);
  RegDeleteKeyW(HKEY_CURRENT_USER, kKeptKey);
}

std::string systemMessage(LONG code) {
  wchar_t *text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string message = text ? narrow(text) : "error " + std::to_string(code);
  if (text)
    LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' '))
    message.pop_back();
  return message;
}

} // namespace

bool autostartEnabled() { return readString(kRunKey, kRunValue).has_value(); }

bool setAutostart(bool on, std::string &error) {
  if (!on) {
    const LONG status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
      return true;
    error = "cannot remove the Run value: " + systemMessage(status);
    return false;
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::wstring command = L"\"" + path + L"\" --minimized";
  const LONG status =
      RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, command.c_str(),
                      static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (status == ERROR_SUCCESS)
    return true;
  error = "cannot write the Run value: " + systemMessage(status);
  return false;
}

std::optional<std::string> whyNoSystemProxy() { return std::nullopt; }

bool setSystemProxy(int port, std::string &error) {
  const std::wstring server = L"127.0.0.1:" + std::to_wstring(port);
  const std::optional<std::wstring> marker = readString(kKeptKey, kMarker);
  if (!marker || !stillOurs(*marker)) {
    // The values in place now are the user's: kept before anything is written over them.
    RegDeleteTreeW(HKEY_CURRENT_USER, kKeptKey);
    for (const wchar_t *name : kNames)
      if (const std::optional<Raw> value = readRaw(kInternetKey, name))
        if (!writeRaw(kKeptKey, name, value->type, value->bytes.data(), value->bytes.size())) {
          error = "cannot keep the settings found under HKEY_CURRENT_USER\\Software\\Calvoran";
          return false;
        }
  }
  const DWORD enable = 1;
  if (!writeString(kKeptKey, kMarker, server) ||
      !writeRaw(kInternetKey, L"ProxyEnable", REG_DWORD, &enable, sizeof enable) ||
      !writeString(kInternetKey, L"ProxyServer", server) ||
      !writeString(kInternetKey, L"ProxyOverride", kLocal)) {
    error = "cannot write the Internet settings of HKEY_CURRENT_USER";
    putBack();
    return false;
  }
  if (!ownerMutex)
    ownerMutex = CreateMutexW(nullptr, TRUE, mutexName(L"system-proxy").c_str());
  announce();
  return true;
}

bool systemProxySet() { return ownerMutex != nullptr; }

void restoreSystemProxy() {
  // Only what this process set: another instance may have its own setting in place.
  if (!ownerMutex)
    return;
  putBack();
  ReleaseMutex(ownerMutex);
  CloseHandle(ownerMutex);
  ownerMutex = nullptr;
}

void restoreLeftSystemProxy() {
  if (ownerMutex || !readString(kKeptKey, kMarker))
    return;
  HANDLE probe = CreateMutexW(nullptr, FALSE, mutexName(L"system-proxy").c_str());
  const bool inUse = probe && GetLastError() == ERROR_ALREADY_EXISTS;
  if (!inUse)
    putBack();
  if (probe)
    CloseHandle(probe);
}

SingleInstance::SingleInstance() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName(L"window").c_str());
  // Without a mutex this instance runs: better two windows than none.
  first_ = !mutex || GetLastError() != ERROR_ALREADY_EXISTS;
  handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

SingleInstance::~SingleInstance() {
  if (handle_ > 0)
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool SingleInstance::bringFirstForward() {
  // The first instance may still be making its window.
  HWND window = nullptr;
  for (int tries = 0; tries < 100 && !(window = FindWindowW(kMainClassName, nullptr)); ++tries)
    Sleep(50);
  if (!window)
    return false;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // This process was just started by the user, so it may hand the foreground on.
  AllowSetForegroundWindow(process);
  return PostMessageW(window, RegisterWindowMessageW(kShowMessageName), 0, 0) != 0;
}
