// The program on Windows. There are no signals to stop the headless proxy: the console's
// control events (Ctrl+C, Ctrl+Break, the console window closing, the user logging off, the
// system shutting down) stand in for SIGINT and SIGTERM, through SetConsoleCtrlHandler. There
// is no allocator threshold to tune either.
#include "app/Platform.h"

#include <windows.h>

const char *const kStopHelp = "Ctrl+C, Ctrl+Break or closing the console stops the proxy\n"
                              "                 (exit status 0; 1 when it could not start).";
const char *const kSettingsHelp = "the registry key\nHKEY_CURRENT_USER\\Software\\Calvoran";

void tuneProcess() {}

namespace {

// Set by the control handler, waited for by the main thread; lives as long as the process.
HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD event) {
  SetEvent(stopEvent);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this handler returns (and in any case a few
    // seconds later): waiting here gives the main thread the time to stop the proxy and exit
    // with status 0, which ends this thread too.
    Sleep(10000);
  }
  return TRUE;
}

} // namespace

StopRequest::StopRequest() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void StopRequest::wait() { WaitForSingleObject(stopEvent, INFINITE); }
