#include "app/windows/Unit1.h"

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

#include <vector>

namespace {

// Carries a heap copy of one log line in its LPARAM; the window frees it.
constexpr UINT kLogLineMessage = WM_APP + 1;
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

constexpr DWORD kFrameStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;

SIZE frameSize(int clientWidth, int clientHeight) {
  RECT rect{0, 0, clientWidth, clientHeight};
  AdjustWindowRectEx(&rect, kFrameStyle, FALSE, 0);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

} // namespace

TfMain::TfMain(std::unique_ptr<Settings> settings, const std::optional<std::string> &portText,
               const std::optional<std::string> &allowText, const RouteOptions &route)
    : settings_(std::move(settings)) {
  static const ATOM windowClass = registerClass();
  (void)windowClass;
  const SIZE frame = frameSize(kMainWidth, kMainHeight);
  handle_ =
      CreateWindowExW(0, kMainClassName, L"", kFrameStyle, CW_USEDEFAULT, CW_USEDEFAULT, frame.cx,
                      frame.cy, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(handle_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TfMain::windowProc));
  createControls();
  placeControls();
  centreOnDesktop(handle_);

  applyStoredSettings(ps);
  ps.OnConnect = [this](TIdContext &context) { psConnect(context); };
  ps.OnDisconnect = [this](TIdContext &context) { psDisconnect(context); };
  ps.OnRefused = [this](TIdContext &context) { psRefused(context); };

  FormCreate(portText, allowText, route);
}

TfMain::~TfMain() {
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
  mLog = makeControl(handle_, L"EDIT", L"",
                     WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | WS_CLIPSIBLINGS | ES_MULTILINE |
                         ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                     kIdLog, WS_EX_CLIENTEDGE);
  SendMessageW(mLog, WM_SETFONT, reinterpret_cast<WPARAM>(skin().logFont), FALSE);
  // No limit short of memory: the log's own limit is in lines.
  SendMessageW(mLog, EM_SETLIMITTEXT, 0, 0);
  btnSave = makeControl(handle_, L"BUTTON", widen(kSaveText), WS_TABSTOP | BS_PUSHBUTTON, kIdSave);
  ePort = makeControl(handle_, L"EDIT", widen(kDefaultPortText), WS_TABSTOP | ES_AUTOHSCROLL,
                      kIdPort, WS_EX_CLIENTEDGE);
  btnAbout =
      makeControl(handle_, L"BUTTON", widen(kAboutText), WS_TABSTOP | BS_PUSHBUTTON, kIdAbout);
  btnClear =
      makeControl(handle_, L"BUTTON", widen(kClearText), WS_TABSTOP | BS_PUSHBUTTON, kIdClear);
  sLabel1 = makeControl(handle_, L"STATIC", widen(kPortLabelText), SS_LEFT, kIdPortLabel);
  sWebLabel1 = makeControl(handle_, L"STATIC", widen(kMainLinkText), SS_LEFT | SS_NOTIFY, kIdLink);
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

void TfMain::FormCreate(const std::optional<std::string> &portText,
                        const std::optional<std::string> &allowText, const RouteOptions &route) {
  SetWindowTextW(handle_, widen(kCaption).c_str());
  // A missing, empty or non-integer value leaves the field at "8080" and the binding at 8080.
  if (const std::optional<int> port = settings_ ? settings_->readPort() : std::nullopt) {
    SetWindowTextW(ePort, std::to_wstring(*port).c_str());
    ps.Bindings()[0].Port = *port;
  }
  if (portText)
    SetWindowTextW(ePort, widen(*portText).c_str());
  std::string error;
  if (!applyAllowedClients(ps, settings_.get(), allowText, error) ||
      !applyParentProxy(ps, settings_.get(), route, error)) {
    // As with a refused port: nothing is stored and the proxy stays stopped until Save.
    appendLine(kErrorPrefix + error);
    return;
  }
  btnSaveClick();
}

void TfMain::FormClose() {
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
  saveAndStart(ps, settings_.get(), narrow(text),
               [this](const std::string &line) { appendLine(line); });
}

void TfMain::btnAboutClick() {
  if (fAbout_)
    fAbout_->exec();
}

void TfMain::btnClearClick() { SetWindowTextW(mLog, L""); }

void TfMain::psConnect(TIdContext &context) { PostLogLine(requestFromLine(context)); }

void TfMain::psDisconnect(TIdContext &context) { PostLogLine(disconnectedLine(context)); }

void TfMain::psRefused(TIdContext &context) { PostLogLine(refusedLine(context)); }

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
  const MainLayout layout = mainLayout(client.right, client.bottom);
  place(mLog, layout.mLog);
  place(btnClear, layout.btnClear);
  place(sLabel1, layout.sLabel1);
  place(ePort, layout.ePort);
  place(btnSave, layout.btnSave);
  place(btnAbout, layout.btnAbout);
  place(sWebLabel1, layout.sWebLabel1);
}

LRESULT CALLBACK TfMain::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<TfMain *>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self)
    return DefWindowProcW(window, message, wParam, lParam);
  return self->handleMessage(message, wParam, lParam);
}

LRESULT TfMain::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case kLogLineMessage:
    LogLineMessage(std::unique_ptr<std::string>(reinterpret_cast<std::string *>(lParam)));
    return 0;
  case WM_COMMAND:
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
        openMakerSite(handle_);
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
    const SIZE frame = frameSize(kMainWidth, kMainHeight);
    reinterpret_cast<MINMAXINFO *>(lParam)->ptMinTrackSize = {frame.cx, frame.cy};
    return 0;
  }
  case WM_SIZE:
    if (mLog)
      placeControls();
    return 0;
  case WM_CLOSE:
    FormClose();
    DestroyWindow(handle_);
    return 0;
  case WM_DESTROY:
    PostQuitMessage(0);
    return 0;
  default:
    break;
  }
  return DefWindowProcW(handle_, message, wParam, lParam);
}
