#include "app/windows/Unit1.h"

#include "app/Desktop.h"
#include "app/LogEvents.h"
#include "app/LogQueue.h"
#include "app/Look.h"
#include "app/ProxyControl.h"
#include "app/Settings.h"
#include "app/windows/ControlIds.h"
#include "app/windows/Skin.h"
#include "app/windows/Unit2.h"
#include "app/windows/Wide.h"
#include "net/IdContext.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <vector>

namespace {

// Carries a heap copy of one log line in its LPARAM; the window frees it.
constexpr UINT kLogLineMessage = WM_APP + 1;
// The tray icon's mouse messages.
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT_PTR kStatusTimer = 1;
// The status line's height, in the design's pixels (at 96 DPI), under the bottom row.
constexpr int kStatusHeight = 20;
// The icon's resource identifier in calvoran.rc.
constexpr int kIconId = 1;

ATOM registerClass() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = DefWindowProcW; // replaced per window, see TfMain::TfMain
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The program's own icon (calvoran.rc), or the system's where the program has none (tests).
  windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kIconId));
  if (!windowClass.hIcon)
    windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  windowClass.hbrBackground = skin().background;
  windowClass.lpszClassName = kMainClassName;
  return RegisterClassExW(&windowClass);
}

constexpr DWORD kFrameStyle =
    WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CLIPCHILDREN;

int scaled(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), 96); }

SIZE frameSize(int clientWidth, int clientHeight) {
  RECT rect{0, 0, clientWidth, clientHeight};
  AdjustWindowRectEx(&rect, kFrameStyle, FALSE, 0);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// The design's size with the status line, at `dpi`.
SIZE designFrame(UINT dpi) {
  return frameSize(scaled(kMainWidth, dpi), scaled(kMainHeight + kStatusHeight, dpi));
}

UINT windowDpi(HWND window) {
  // Present from Windows 10 1607 on; the system's DPI before that.
  using GetDpiForWindowFunction = UINT(WINAPI *)(HWND);
  static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFunction>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = getDpiForWindow ? getDpiForWindow(window) : 0;
  return dpi ? dpi : systemDpi();
}

Box scaledBox(const Box &box, UINT dpi) {
  return {scaled(box.x, dpi), scaled(box.y, dpi), scaled(box.width, dpi), scaled(box.height, dpi)};
}

// The stored place of the window: "left,top,right,bottom,maximized" in screen pixels.
constexpr const char *kPlaceValue = "window";
// "yes" once the balloon told that closing keeps the proxy in the tray.
constexpr const char *kTrayToldValue = "tray-told";

std::optional<RECT> storedPlace(const std::string &text, bool &maximized) {
  RECT rect{};
  int zoomed = 0;
  if (std::sscanf(text.c_str(), "%ld,%ld,%ld,%ld,%d", &rect.left, &rect.top, &rect.right,
                  &rect.bottom, &zoomed) != 5 ||
      rect.right - rect.left < 100 || rect.bottom - rect.top < 80)
    return std::nullopt;
  // Only where a monitor still shows it (a monitor that was unplugged leaves it off screen).
  if (!MonitorFromRect(&rect, MONITOR_DEFAULTTONULL))
    return std::nullopt;
  maximized = zoomed != 0;
  return rect;
}

} // namespace

TfMain::TfMain(std::unique_ptr<Settings> settings, const std::optional<std::string> &portText,
               const StartOptions &options)
    : settings_(std::move(settings)) {
  static const ATOM windowClass = registerClass();
  (void)windowClass;
  // Wider and taller than the smallest size at first, so the status line has room.
  const SIZE frame = frameSize(scaled(kMainWidth + 130, systemDpi()),
                               scaled(kMainHeight + kStatusHeight + 60, systemDpi()));
  handle_ =
      CreateWindowExW(0, kMainClassName, L"", kFrameStyle, CW_USEDEFAULT, CW_USEDEFAULT, frame.cx,
                      frame.cy, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TfMain::windowProc));
  dpi_ = windowDpi(handle_);
  createControls();
  applyDpi(dpi_);
  centreOnDesktop(handle_);
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  showMessage_ = RegisterWindowMessageW(kShowMessageName);
  trayIcon_ = addTrayIcon();

  applyStoredSettings(ps);
  FormCreate(portText, options);
  updateStatus();
  SetTimer(handle_, kStatusTimer, 1000, nullptr);
}

void TfMain::showAtStart(bool minimized) {
  bool maximized = false;
  const std::optional<RECT> place =
      settings_ ? storedPlace(settings_->readText(kPlaceValue), maximized) : std::nullopt;
  if (place) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    GetWindowPlacement(handle_, &placement);
    placement.rcNormalPosition = *place;
    placement.showCmd = SW_HIDE;
    SetWindowPlacement(handle_, &placement);
  }
  if (minimized && trayIcon_)
    return;
  ShowWindow(handle_, minimized ? SW_SHOWMINNOACTIVE : maximized ? SW_SHOWMAXIMIZED : SW_SHOW);
  UpdateWindow(handle_);
}

TfMain::~TfMain() {
  restoreSystemProxy();
  try {
    ps.SetActive(false);
  } catch (...) {
    // Nothing is left to tell.
  }
  if (IsWindow(handle_)) {
    discardPostedLines();
    DestroyWindow(handle_);
  }
}

void TfMain::createControls() {
  // Created in tab order (log, Save, port field, About, clear).
  // Without a horizontal scroll: long lines wrap, so the start of every line stays in view.
  mLog = makeControl(handle_, L"EDIT", L"",
                     WS_TABSTOP | WS_VSCROLL | WS_CLIPSIBLINGS | ES_MULTILINE | ES_READONLY |
                         ES_AUTOVSCROLL,
                     kIdLog, WS_EX_CLIENTEDGE);
  // No limit short of memory: the log's own limit is in lines.
  SendMessageW(mLog, EM_SETLIMITTEXT, 0, 0);
  btnSave = makeControl(handle_, L"BUTTON", widen(kSaveText), WS_TABSTOP | BS_PUSHBUTTON, kIdSave);
  // Digits only as typed; pasted text is checked by Save.
  ePort = makeControl(handle_, L"EDIT", widen(kDefaultPortText),
                      WS_TABSTOP | ES_AUTOHSCROLL | ES_NUMBER, kIdPort, WS_EX_CLIENTEDGE);
  SendMessageW(ePort, EM_SETLIMITTEXT, 5, 0);
  btnAbout =
      makeControl(handle_, L"BUTTON", widen(kAboutText), WS_TABSTOP | BS_PUSHBUTTON, kIdAbout);
  btnClear =
      makeControl(handle_, L"BUTTON", widen(kClearText), WS_TABSTOP | BS_PUSHBUTTON, kIdClear);
  sLabel1 = makeControl(handle_, L"STATIC", widen(kPortLabelText), SS_LEFT, kIdPortLabel);
  sWebLabel1 = makeControl(handle_, L"STATIC", widen(kMainLinkText), SS_LEFT | SS_NOTIFY, kIdLink);
  sStatus = makeControl(handle_, L"STATIC", L"", SS_LEFT | SS_ENDELLIPSIS | SS_NOPREFIX, kIdStatus);
  // The clear button lies over the log's corner: above it in the stacking order, which the
  // tab order does not follow once the dialog navigation has its list.
  SetWindowPos(btnClear, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

  tooltip_ = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, handle_, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  std::wstring tip = widen(kClearTip);
  TOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = handle_;
  tool.uId = reinterpret_cast<UINT_PTR>(btnClear);
  tool.lpszText = tip.data();
  SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

void TfMain::FormCreate(const std::optional<std::string> &portText, const StartOptions &options) {
  SetWindowTextW(handle_, widen(kCaption).c_str());
  // A missing, empty or non-integer value leaves the field at "8080" and the binding at 8080.
  if (const std::optional<int> port = settings_ ? settings_->readPort() : std::nullopt) {
    SetWindowTextW(ePort, std::to_wstring(*port).c_str());
    ps.Bindings()[0].Port = *port;
  }
  if (portText)
    SetWindowTextW(ePort, widen(*portText).c_str());
  std::string error;
  const LogSink log = [this](const std::string &line) { appendLine(line); };
  LogView view = LogView::Both;
  const bool accepted = applyStartOptions(ps, settings_.get(), options, view, error, log);
  assignLogEvents(ps, view, *this, &stats_);
  if (!accepted) {
    // As with a refused port: nothing is stored and the proxy stays stopped until Save.
    appendLine(kErrorPrefix + error);
    return;
  }
  btnSaveClick();
}

void TfMain::FormClose() {
  KillTimer(handle_, kStatusTimer);
  saveWindowPlace();
  // Before the proxy stops: programs go back to their own way out while it still answers.
  restoreSystemProxy();
  if (trayIcon_) {
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = handle_;
    icon.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &icon);
    trayIcon_ = false;
  }
  if (settings_) {
    settings_->sync();
    settings_.reset();
  }
  try {
    ps.SetActive(false);
  } catch (...) {
    // The program ends either way.
  }
  discardPostedLines();
}

void TfMain::btnSaveClick() {
  const int length = GetWindowTextLengthW(ePort);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(ePort, text.data(), length + 1)));
  const LogSink log = [this](const std::string &line) { appendLine(line); };
  saveAndStart(ps, settings_.get(), narrow(text), log);
  if (!ps.Active())
    restoreSystemProxy(); // not pointing the session at a proxy that is not there
  else if (settings_)
    followSystemProxyChoice(*settings_, ps.Active(), ps.Bindings()[0].Port, log);
  updateStatus();
}

void TfMain::btnAboutClick() {
  if (fAbout_)
    fAbout_->exec();
}

void TfMain::btnClearClick() { SetWindowTextW(mLog, L""); }

void TfMain::psConnect(TIdContext &context) { PostLogLine(requestFromLine(context)); }

void TfMain::psDisconnect(TIdContext &context) { PostLogLine(disconnectedLine(context)); }

void TfMain::psRefused(TIdContext &context) { PostLogLine(refusedLine(context)); }

void TfMain::psRequestDone(TIdContext &, const TIdRequestDone &request) {
  PostLogLine(requestDoneLine(request));
}

void TfMain::PostLogLine(std::string line) {
  if (const std::uint64_t missed = dropped_.exchange(0);
      missed > 0 && !postLine(droppedLine(missed))) {
    dropped_ += missed + 1;
    return;
  }
  if (!postLine(std::move(line)))
    ++dropped_;
}

bool TfMain::postLine(std::string line) {
  auto copy = std::make_unique<std::string>(std::move(line));
  if (!PostMessageW(handle_, kLogLineMessage, 0, reinterpret_cast<LPARAM>(copy.get())))
    return false;
  copy.release(); // the window owns it now
  return true;
}

int TfMain::logLineCount() const {
  if (GetWindowTextLengthW(mLog) == 0)
    return 0;
  return static_cast<int>(SendMessageW(mLog, EM_GETLINECOUNT, 0, 0));
}

void TfMain::LogLineMessage(std::unique_ptr<std::string> first) {
  std::vector<std::unique_ptr<std::string>> batch;
  batch.push_back(std::move(first));
  MSG message;
  while (PeekMessageW(&message, handle_, kLogLineMessage, kLogLineMessage, PM_REMOVE))
    batch.emplace_back(reinterpret_cast<std::string *>(message.lParam));
  const AppendPlan plan = planAppend(static_cast<std::uint64_t>(logLineCount()), batch.size());
  std::string kept;
  for (std::size_t i = static_cast<std::size_t>(plan.firstKept); i < batch.size(); ++i) {
    if (!kept.empty())
      kept += '\n';
    kept += *batch[i];
  }
  if (plan.clear)
    SetWindowTextW(mLog, L"");
  if (plan.firstKept < batch.size())
    appendLine(kept);
}

void TfMain::discardPostedLines() {
  MSG message;
  while (PeekMessageW(&message, handle_, kLogLineMessage, kLogLineMessage, PM_REMOVE))
    std::unique_ptr<std::string>(reinterpret_cast<std::string *>(message.lParam));
}

void TfMain::appendLine(const std::string &line) {
  const int end = GetWindowTextLengthW(mLog);
  std::wstring text = end > 0 ? L"\r\n" : L"";
  // The edit control breaks lines at CR LF only.
  for (const wchar_t c : widen(line)) {
    if (c == L'\n')
      text += L'\r';
    text += c;
  }
  SendMessageW(mLog, EM_SETSEL, static_cast<WPARAM>(end), end);
  SendMessageW(mLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

void TfMain::placeControls() {
  RECT client{};
  GetClientRect(handle_, &client);
  // The shared layout in the design's pixels, over the client area less the status line, then
  // scaled to the monitor's DPI.
  const int status = scaled(kStatusHeight, dpi_);
  const MainLayout layout = mainLayout(MulDiv(client.right, 96, static_cast<int>(dpi_)),
                                       MulDiv(client.bottom - status, 96, static_cast<int>(dpi_)));
  place(mLog, scaledBox(layout.mLog, dpi_));
  place(btnClear, scaledBox(layout.btnClear, dpi_));
  place(sLabel1, scaledBox(layout.sLabel1, dpi_));
  place(ePort, scaledBox(layout.ePort, dpi_));
  place(btnSave, scaledBox(layout.btnSave, dpi_));
  place(btnAbout, scaledBox(layout.btnAbout, dpi_));
  place(sWebLabel1, scaledBox(layout.sWebLabel1, dpi_));
  place(sStatus, {scaled(8, dpi_), client.bottom - status, client.right - scaled(16, dpi_),
                  status - scaled(4, dpi_)});
}

void TfMain::applyDpi(UINT dpi) {
  dpi_ = dpi;
  const Fonts &fonts = fontsFor(dpi);
  for (HWND control : {mLog, ePort, btnSave, btnAbout, btnClear, sLabel1, sWebLabel1, sStatus})
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(fonts.interfaceFont), TRUE);
  placeControls();
}

void TfMain::updateStatus() {
  const ProxyStats::Figures figures = stats_.figures();
  const bool active = ps.Active();
  // Redrawn only when it changed: the timer fires every second.
  if (std::wstring text = widen(statusText(active, ps.Bindings(), figures)); text != shownStatus_) {
    SetWindowTextW(sStatus, text.c_str());
    shownStatus_ = std::move(text);
  }
  if (!trayIcon_)
    return;
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = handle_;
  icon.uID = 1;
  icon.uFlags = NIF_TIP;
  const std::wstring tip = widen(
      trayTipText(active, ps.Bindings().empty() ? 0 : ps.Bindings()[0].Port, figures.clientsNow));
  wcsncpy(icon.szTip, tip.c_str(), std::size(icon.szTip) - 1);
  Shell_NotifyIconW(NIM_MODIFY, &icon);
}

bool TfMain::addTrayIcon() {
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = handle_;
  icon.uID = 1;
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon.uCallbackMessage = kTrayMessage;
  // The icon's own small image (16 pixels at 100%), not the large one scaled down.
  static const HICON small = static_cast<HICON>(LoadImageW(
      GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconId), IMAGE_ICON,
      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR | LR_SHARED));
  icon.hIcon = small ? small : reinterpret_cast<HICON>(GetClassLongPtrW(handle_, GCLP_HICON));
  wcsncpy(icon.szTip, L"Calvoran", std::size(icon.szTip) - 1);
  return Shell_NotifyIconW(NIM_ADD, &icon) != FALSE;
}

void TfMain::showTrayMenu() {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kIdTrayOpen, L"Open");
  AppendMenuW(menu, MF_STRING | (systemProxySet() ? MF_CHECKED : MF_UNCHECKED), kIdTraySystemProxy,
              L"Use as system proxy");
  AppendMenuW(menu, MF_STRING | (autostartEnabled() ? MF_CHECKED : MF_UNCHECKED), kIdTrayAutostart,
              L"Start with Windows");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kIdTrayQuit, L"Quit");
  SetMenuDefaultItem(menu, kIdTrayOpen, FALSE);
  POINT at{};
  GetCursorPos(&at);
  // In front first, or the menu would stay open when the user clicks elsewhere.
  SetForegroundWindow(handle_);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, handle_, nullptr);
  PostMessageW(handle_, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void TfMain::hideToTray(bool quitWithoutTray) {
  if (!trayIcon_) {
    if (quitWithoutTray)
      trayQuit();
    return;
  }
  saveWindowPlace();
  ShowWindow(handle_, SW_HIDE);
  if (settings_ && settings_->readText(kTrayToldValue) != "yes") {
    settings_->writeText(kTrayToldValue, "yes");
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = handle_;
    icon.uID = 1;
    icon.uFlags = NIF_INFO;
    icon.dwInfoFlags = NIIF_INFO;
    wcsncpy(icon.szInfoTitle, L"Calvoran is still running", std::size(icon.szInfoTitle) - 1);
    wcsncpy(icon.szInfo, L"The proxy goes on here. Open the window or quit from this icon's menu.",
            std::size(icon.szInfo) - 1);
    Shell_NotifyIconW(NIM_MODIFY, &icon);
  }
}

void TfMain::saveWindowPlace() {
  if (!settings_ || !IsWindowVisible(handle_))
    return;
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  if (!GetWindowPlacement(handle_, &placement))
    return;
  const RECT &r = placement.rcNormalPosition;
  settings_->writeText(kPlaceValue, std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                                        std::to_string(r.right) + "," + std::to_string(r.bottom) +
                                        "," + (IsZoomed(handle_) ? "1" : "0"));
}

void TfMain::trayOpen() {
  if (IsIconic(handle_))
    ShowWindow(handle_, SW_RESTORE);
  else
    ShowWindow(handle_, SW_SHOW);
  SetForegroundWindow(handle_);
}

void TfMain::trayToggleSystemProxy() {
  const LogSink log = [this](const std::string &line) { appendLine(line); };
  if (systemProxySet()) {
    if (settings_)
      chooseSystemProxy(*settings_, false);
    restoreSystemProxy();
    return;
  }
  if (settings_)
    chooseSystemProxy(*settings_, true);
  std::string error;
  if (!ps.Active())
    log(kErrorPrefix + std::string("the system proxy is set once the proxy runs"));
  else if (!setSystemProxy(ps.Bindings()[0].Port, error))
    log(kErrorPrefix + ("the system proxy could not be set: " + error));
}

void TfMain::trayToggleAutostart() {
  std::string error;
  if (!setAutostart(!autostartEnabled(), error))
    appendLine(kErrorPrefix + error);
}

void TfMain::trayQuit() {
  if (quitting_)
    return;
  quitting_ = true;
  FormClose();
  DestroyWindow(handle_);
}

LRESULT CALLBACK TfMain::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<TfMain *>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self)
    return DefWindowProcW(window, message, wParam, lParam);
  return self->handleMessage(message, wParam, lParam);
}

LRESULT TfMain::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == showMessage_ && showMessage_ != 0) {
    trayOpen();
    return 0;
  }
  if (message == taskbarCreated_ && taskbarCreated_ != 0) {
    // The shell started again (Explorer restarted): its tray has forgotten the icon.
    trayIcon_ = addTrayIcon();
    return 0;
  }
  switch (message) {
  case kLogLineMessage:
    LogLineMessage(std::unique_ptr<std::string>(reinterpret_cast<std::string *>(lParam)));
    return 0;
  case kTrayMessage:
    switch (LOWORD(lParam)) {
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
      trayOpen();
      return 0;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU:
      showTrayMenu();
      return 0;
    default:
      return 0;
    }
  case WM_TIMER:
    if (wParam == kStatusTimer)
      updateStatus();
    return 0;
  case WM_COMMAND:
    switch (LOWORD(wParam)) {
    case kIdTrayOpen:
      trayOpen();
      return 0;
    case kIdTraySystemProxy:
      trayToggleSystemProxy();
      return 0;
    case kIdTrayAutostart:
      trayToggleAutostart();
      return 0;
    case kIdTrayQuit:
      trayQuit();
      return 0;
    case IDCANCEL:
      // Escape, through the dialog navigation: never closes the window.
      return 0;
    default:
      break;
    }
    if (HIWORD(wParam) == BN_CLICKED || HIWORD(wParam) == STN_CLICKED) {
      switch (LOWORD(wParam)) {
      case kIdSave:
        btnSaveClick();
        return 0;
      case kIdAbout:
        btnAboutClick();
        return 0;
      case kIdClear:
        btnClearClick();
        return 0;
      case kIdLink:
        openReadme(handle_);
        return 0;
      default:
        break;
      }
    }
    break;
  case WM_CTLCOLORSTATIC:
    return staticColours(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), mLog,
                         sWebLabel1, nullptr);
  case WM_SETCURSOR:
    if (reinterpret_cast<HWND>(wParam) == sWebLabel1) {
      SetCursor(LoadCursorW(nullptr, IDC_HAND));
      return TRUE;
    }
    break;
  case WM_GETMINMAXINFO: {
    const SIZE frame = designFrame(dpi_);
    reinterpret_cast<MINMAXINFO *>(lParam)->ptMinTrackSize = {frame.cx, frame.cy};
    return 0;
  }
  case WM_DPICHANGED: {
    // Moved to a monitor of another scale: the size the system suggests, fonts and layout anew.
    const RECT *suggested = reinterpret_cast<const RECT *>(lParam);
    dpi_ = HIWORD(wParam);
    SetWindowPos(handle_, nullptr, suggested->left, suggested->top,
                 suggested->right - suggested->left, suggested->bottom - suggested->top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    applyDpi(dpi_);
    return 0;
  }
  case WM_SIZE:
    if (wParam == SIZE_MINIMIZED) {
      hideToTray(false);
      return 0;
    }
    if (mLog)
      placeControls();
    return 0;
  case WM_CLOSE:
    // Closing keeps the proxy running in the tray; Quit ends it.
    hideToTray(true);
    return 0;
  case WM_QUERYENDSESSION:
    // The session ends: the system proxy goes back now, while there is still time.
    restoreSystemProxy();
    return TRUE;
  case WM_ENDSESSION:
    if (wParam)
      trayQuit();
    return 0;
  case WM_DESTROY:
    PostQuitMessage(0);
    return 0;
  default:
    break;
  }
  return DefWindowProcW(handle_, message, wParam, lParam);
}
