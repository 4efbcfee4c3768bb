// The Win32 window as the program's entry opens it, on Windows.
//
// calvoran.exe is a console program: started from cmd.exe or PowerShell, --headless, --help and
// --version write to that console (or to the file it is redirected to), and Ctrl+C reaches the
// headless proxy as a console event, with nothing more to set up. A windows-subsystem program
// would need AttachConsole, which cannot make the shell wait for it nor give it the shell's
// Ctrl+C, and a second executable would make two programs to install. The price is paid here:
// the window lets go of the console, and when the console was made for this program alone
// (started from Explorer or the Start menu) it is hidden first, so it only flickers.
#include "app/Window.h"

#include "app/Desktop.h"
#include "app/Options.h"
#include "app/Settings.h"
#include "app/windows/Unit1.h"
#include "app/windows/Unit2.h"

#include <windows.h>

#include <commctrl.h>

const char *const kWindowOptionsHelp = "";
const char *const kNoDisplayHelp = "";

namespace {

void releaseConsole() {
  HWND console = GetConsoleWindow();
  DWORD processes[2] = {};
  if (console && GetConsoleProcessList(processes, 2) == 1)
    ShowWindow(console, SW_HIDE);
  FreeConsole();
}

} // namespace

std::optional<std::string> whyNoWindow(const Options &) { return std::nullopt; }

int runWindow(char *, const Options &options) {
  if (!options.rest.empty())
    return usageError(std::string("unrecognized option '") + options.rest.front() + "'");
  // A second start brings the first window forward and ends.
  const SingleInstance instance;
  if (!instance.first()) {
    SingleInstance::bringFirstForward();
    return 0;
  }
  releaseConsole();
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  // Creating the main window starts the proxy; the About window comes after, hidden.
  TfMain fMain(openUserSettings(), options.port, options);
  TfAbout fAbout(fMain);
  fMain.SetAboutWindow(&fAbout);
  fMain.showAtStart(options.minimized);

  MSG message{};
  BOOL got = 0;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    // Escape in the main window does nothing: a multi-line edit would turn it into WM_CLOSE,
    // and the dialog navigation into IDCANCEL.
    if (message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE &&
        (message.hwnd == fMain.Handle() || IsChild(fMain.Handle(), message.hwnd)))
      continue;
    if (!IsDialogMessageW(fMain.Handle(), &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return got == 0 ? static_cast<int>(message.wParam) : 1;
}
