// Drives the Win32 window of a running calvoran.exe from outside, the way Windows lets one
// program drive another's controls: finds the windows by class (FindWindowW) and the controls
// by identifier (GetDlgItem), sets and reads text with WM_SETTEXT and WM_GETTEXT, clicks with
// BM_CLICK and closes with WM_CLOSE. Built with mingw-w64 and run under the same Wine as the
// program; window_test.py calls it once per step. Every wait is bounded.
//
//   window_driver wait-log TEXT      the log, once it holds TEXT, or once it is empty when TEXT
//                                    is (exit 1 after the bound)
//   window_driver log                the log
//   window_driver port               the port field's text
//   window_driver set-port TEXT      types TEXT into the port field
//   window_driver click save|about|clear
//   window_driver about              the About window's caption, title, licence and link, once
//                                    it shows
//   window_driver close-about        closes the About window, waits until it is hidden
//   window_driver close              closes the main window (WM_CLOSE), waits until it is hidden
//                                    in the tray or gone
//   window_driver escape             presses Escape in the log, as the keyboard would post it
//   window_driver visible            "visible" or "hidden", for the main window
//   window_driver status             the status line
//   window_driver menu open|system-proxy|autostart
//                                    chooses from the tray icon's menu
//   window_driver quit               Quit from the tray menu, waits until the window is gone
//   window_driver tray-menu X Y      opens the tray icon's menu at X,Y, as a right click would
//   window_driver end-menu           closes that menu
//   window_driver move X Y W H       moves and sizes the main window
//   window_driver rect               the main window's "X Y W H"
#include "app/windows/ControlIds.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD kBoundMs = 15000;
constexpr DWORD kStepMs = 50;

// Waits for `ready` to hold, polling, for at most kBoundMs.
template <class Ready> bool waitFor(Ready ready) {
  for (DWORD waited = 0; waited < kBoundMs; waited += kStepMs) {
    if (ready())
      return true;
    Sleep(kStepMs);
  }
  return ready();
}

HWND mainWindow() { return FindWindowW(kMainClassName, nullptr); }

HWND visibleAbout() {
  HWND about = FindWindowW(kAboutClassName, nullptr);
  return about && IsWindowVisible(about) ? about : nullptr;
}

std::wstring textOf(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kBoundMs, &length))
    return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_ABORTIFHUNG, kBoundMs, &copied);
  text.resize(copied);
  // Lines as the program writes them, without the controls' CR.
  std::erase(text, L'\r');
  return text;
}

void print(const std::wstring &text) {
  std::string bytes;
  for (const wchar_t c : text)
    bytes += static_cast<char>(c < 128 ? c : '?'); // the program's texts are ASCII
  std::fputs(bytes.c_str(), stdout);
  std::fputs("\n", stdout);
}

int fail(const char *why) {
  std::fprintf(stderr, "window_driver: %s\n", why);
  return 1;
}

// The window is found as soon as it exists, which may be before it has made its controls.
int control(HWND window, int id, HWND &into) {
  into = nullptr;
  if (window)
    waitFor([&] { return (into = GetDlgItem(window, id)) != nullptr; });
  return into ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 2)
    return fail("no command");
  const std::wstring command = argv[1];
  const std::wstring argument = argc > 2 ? argv[2] : L"";
  HWND main = nullptr;
  if (!waitFor([&] { return (main = mainWindow()) != nullptr; }) && command != L"close")
    return fail("no main window");
  HWND item = nullptr;
  if (command == L"wait-log" || command == L"log") {
    if (control(main, kIdLog, item))
      return fail("no log");
    std::wstring log;
    const bool found = waitFor([&] {
      log = textOf(item);
      if (command == L"log")
        return true;
      return argument.empty() ? log.empty() : log.find(argument) != std::wstring::npos;
    });
    print(log);
    return found ? 0 : fail("the log never held the text");
  }
  if (command == L"port") {
    if (control(main, kIdPort, item))
      return fail("no port field");
    print(textOf(item));
    return 0;
  }
  if (command == L"set-port") {
    if (control(main, kIdPort, item))
      return fail("no port field");
    DWORD_PTR result = 0;
    SendMessageTimeoutW(item, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argument.c_str()),
                        SMTO_ABORTIFHUNG, kBoundMs, &result);
    return textOf(item) == argument ? 0 : fail("the port field did not take the text");
  }
  if (command == L"click") {
    const int id = argument == L"save"    ? kIdSave
                   : argument == L"about" ? kIdAbout
                   : argument == L"clear" ? kIdClear
                                          : 0;
    if (control(main, id, item))
      return fail("no such button");
    // Posted, not sent: About runs a modal loop that would hold a sent message until it closes.
    PostMessageW(item, BM_CLICK, 0, 0);
    return 0;
  }
  if (command == L"about") {
    HWND about = nullptr;
    if (!waitFor([&] { return (about = visibleAbout()) != nullptr; }))
      return fail("the About window did not show");
    print(textOf(about));
    if (control(about, kIdAboutTitle, item) == 0)
      print(textOf(item));
    if (control(about, kIdAboutLicence, item) == 0)
      print(textOf(item));
    if (control(about, kIdAboutLink, item) == 0)
      print(textOf(item));
    return 0;
  }
  if (command == L"close-about") {
    if (HWND about = visibleAbout())
      PostMessageW(about, WM_CLOSE, 0, 0);
    return waitFor([] { return visibleAbout() == nullptr; }) ? 0 : fail("About stayed open");
  }
  if (command == L"close") {
    if (main)
      PostMessageW(main, WM_CLOSE, 0, 0);
    return waitFor([] {
      HWND window = mainWindow();
      return window == nullptr || !IsWindowVisible(window);
    })
               ? 0
               : fail("the window stayed open");
  }
  if (command == L"escape") {
    if (control(main, kIdLog, item))
      return fail("no log");
    // Posted to the program's queue, as a key press is, so it goes through its message loop.
    PostMessageW(item, WM_KEYDOWN, VK_ESCAPE, 1);
    PostMessageW(item, WM_KEYUP, VK_ESCAPE, 1 | (3u << 30));
    return 0;
  }
  if (command == L"visible") {
    print(IsWindowVisible(main) ? L"visible" : L"hidden");
    return 0;
  }
  if (command == L"status") {
    if (control(main, kIdStatus, item))
      return fail("no status line");
    print(textOf(item));
    return 0;
  }
  if (command == L"menu") {
    const int id = argument == L"open"           ? kIdTrayOpen
                   : argument == L"system-proxy" ? kIdTraySystemProxy
                   : argument == L"autostart"    ? kIdTrayAutostart
                                                 : 0;
    if (!id)
      return fail("no such menu item");
    PostMessageW(main, WM_COMMAND, static_cast<WPARAM>(id), 0);
    return 0;
  }
  if (command == L"tray-menu") {
    SetCursorPos(_wtoi(argument.c_str()), argc > 3 ? _wtoi(argv[3]) : 0);
    // The icon's mouse message, as the shell sends it (app/windows/Unit1.cpp: WM_APP + 2).
    PostMessageW(main, WM_APP + 2, 1, WM_RBUTTONUP);
    return 0;
  }
  if (command == L"move" && argc > 5) {
    SetWindowPos(main, nullptr, _wtoi(argv[2]), _wtoi(argv[3]), _wtoi(argv[4]), _wtoi(argv[5]),
                 SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
  }
  if (command == L"rect") {
    RECT rect{};
    GetWindowRect(main, &rect);
    print(std::to_wstring(rect.left) + L" " + std::to_wstring(rect.top) + L" " +
          std::to_wstring(rect.right - rect.left) + L" " + std::to_wstring(rect.bottom - rect.top));
    return 0;
  }
  if (command == L"end-menu") {
    PostMessageW(main, WM_CANCELMODE, 0, 0);
    return 0;
  }
  if (command == L"quit") {
    PostMessageW(main, WM_COMMAND, kIdTrayQuit, 0);
    return waitFor([] { return mainWindow() == nullptr; }) ? 0 : fail("the window stayed open");
  }
  return fail("unknown command");
}
