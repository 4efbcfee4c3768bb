/*
 * Builds the About window once, hidden, and shows it modally as often as asked. Its three static
 * controls are laid out from design pixels scaled to the system DPI. exec runs a nested message
 * loop with the main window disabled, until close clears shown_ or a quit message arrives. Closing
 * only hides the window, so the same object can be shown again, and the destructor destroys it.
 * The class starts with DefWindowProcW, and the constructor then swaps in windowProc, which
 * forwards to handleMessage through the pointer kept in GWLP_USERDATA.
 */
#include "app/windows/Unit2.h"

#include "app/Look.h"
#include "app/windows/ControlIds.h"
#include "app/windows/Skin.h"
#include "app/windows/Unit1.h"
#include "app/windows/Wide.h"

#include <shellapi.h>

#include <string>

namespace {

constexpr DWORD kFrameStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;

ATOM registerClass() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = DefWindowProcW; // replaced per window, see TfAbout::TfAbout
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = skin().background;
  windowClass.lpszClassName = kAboutClassName;
  return RegisterClassExW(&windowClass);
}

// A static control shows "\r\n" as a line break.
std::wstring withCrLf(const std::string &text) {
  std::wstring result;
  for (const wchar_t c : widen(text)) {
    if (c == L'\n')
      result += L'\r';
    result += c;
  }
  return result;
}

} // namespace

std::wstring readmePath() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = 0;
  // A truncated name comes back as the full buffer size, so the buffer doubles until the name
  // fits; a 300-character path fails at 260 and fits at 520.
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) >=
         path.size())
    path.resize(path.size() * 2);
  path.resize(length);
  // This keeps the directory with its trailing backslash; with no backslash, npos + 1 is 0 and
  // only the file name remains.
  path.erase(path.find_last_of(L'\\') + 1);
  return path + L"README.txt";
}

void openReadme(HWND owner) {
  ShellExecuteW(owner, L"open", readmePath().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

TfAbout::TfAbout(TfMain &mainWindow) : mainWindow_(mainWindow) {
  // The function-local static registers the class on the first construction only.
  static const ATOM windowClass = registerClass();
  (void)windowClass;
  // The design's pixels at 96 DPI, scaled to the system's (the fonts are the system's).
  const UINT dpi = systemDpi();
  // For example, 16 design pixels at 144 DPI become MulDiv(16, 144, 96) = 24.
  const auto px = [dpi](int pixels) { return MulDiv(pixels, static_cast<int>(dpi), 96); };
  const auto box = [&px](const Box &b) { return Box{px(b.x), px(b.y), px(b.width), px(b.height)}; };
  RECT frame{0, 0, px(kAboutWidth), px(kAboutHeight)};
  // The outer size is grown by the frame that this same style and extended style add, so the
  // client area is exactly the scaled design size.
  AdjustWindowRectEx(&frame, kFrameStyle, FALSE, WS_EX_DLGMODALFRAME);
  handle_ = CreateWindowExW(WS_EX_DLGMODALFRAME, kAboutClassName, L"", kFrameStyle, 0, 0,
                            frame.right - frame.left, frame.bottom - frame.top, mainWindow.Handle(),
                            nullptr, GetModuleHandleW(nullptr), nullptr);
  // The pointer is stored before the procedure is swapped, so windowProc finds it from the first
  // message it handles.
  SetWindowLongPtrW(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TfAbout::windowProc));
  sLabel1 = makeControl(handle_, L"STATIC", withCrLf(kAboutTitleText), SS_LEFT, kIdAboutTitle);
  SendMessageW(sLabel1, WM_SETFONT, reinterpret_cast<WPARAM>(skin().titleFont), FALSE);
  place(sLabel1, box(kAboutTitleBox));
  sLicence = makeControl(handle_, L"STATIC", withCrLf(kLicenceText), SS_LEFT, kIdAboutLicence);
  place(sLicence, box(kAboutLicenceBox));
  sWebLabel1 = makeControl(handle_, L"STATIC", L"README: " + readmePath(),
                           SS_LEFT | SS_NOTIFY | SS_PATHELLIPSIS | SS_NOPREFIX, kIdAboutLink);
  place(sWebLabel1, box({kAboutLinkBox.x, kAboutLinkBox.y - 2, kAboutWidth - 16, 18}));
}

TfAbout::~TfAbout() {
  if (IsWindow(handle_))
    DestroyWindow(handle_);
}

void TfAbout::exec() {
  FormShow();
  // Disabling the owner before showing is what makes the window modal for the user.
  EnableWindow(mainWindow_.Handle(), FALSE);
  ShowWindow(handle_, SW_SHOW);
  shown_ = true;
  MSG message;
  while (shown_) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // GetMessageW returns 0 for WM_QUIT and -1 on error; either way the quit is posted again with
    // its exit code so the main loop also ends.
    if (got <= 0) {
      // The program is ending: the quit message is for the main loop.
      PostQuitMessage(got == 0 ? static_cast<int>(message.wParam) : 1);
      close();
      break;
    }
    // The dialog navigation turns Escape into IDCANCEL and handles Tab between controls.
    if (!IsDialogMessageW(handle_, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

void TfAbout::close() {
  if (!shown_)
    return;
  shown_ = false;
  // Enabled before this one hides, so the main window gets the focus back.
  EnableWindow(mainWindow_.Handle(), TRUE);
  ShowWindow(handle_, SW_HIDE);
}

void TfAbout::FormShow() {
  // A caption longer than 255 characters is cut to fit the buffer.
  wchar_t caption[256] = {};
  GetWindowTextW(mainWindow_.Handle(), caption, 256);
  SetWindowTextW(handle_, caption);
  // On the desktop's centre rather than over the main window.
  centreOnDesktop(handle_);
}

LRESULT CALLBACK TfAbout::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<TfAbout *>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self)
    return DefWindowProcW(window, message, wParam, lParam);
  return self->handleMessage(message, wParam, lParam);
}

LRESULT TfAbout::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_COMMAND:
    // The link is created with SS_NOTIFY, without which a static control sends no STN_CLICKED.
    if (LOWORD(wParam) == kIdAboutLink && HIWORD(wParam) == STN_CLICKED) {
      openReadme(handle_);
      return 0;
    }
    if (LOWORD(wParam) == IDCANCEL) { // Escape, through the dialog navigation
      close();
      return 0;
    }
    break;
  case WM_CTLCOLORSTATIC:
    return staticColours(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), nullptr,
                         sWebLabel1, nullptr);
  case WM_SETCURSOR:
    if (reinterpret_cast<HWND>(wParam) == sWebLabel1) {
      SetCursor(LoadCursorW(nullptr, IDC_HAND));
      return TRUE;
    }
    break;
  case WM_CLOSE:
    // Kept for the next show.
    close();
    return 0;
  default:
    break;
  }
  // This also handles messages whose cases break out above, such as other commands or cursors over
  // other controls.
  return DefWindowProcW(handle_, message, wParam, lParam);
}
