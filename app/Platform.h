#pragma once
// What the program does differently per system, outside the engine and the window: one
// platform unit each (app/posix/, app/windows/), picked by CMake. Main thread only.

// Process-wide tuning done first thing in the program.
void tuneProcess();

// How the user stops the headless proxy (a sentence that ends --headless's entry, after
// "...one line each, and"), and where the settings live, as --help tells them.
extern const char *const kStopHelp;
extern const char *const kSettingsHelp;

// The user's request to stop the headless proxy: SIGINT or SIGTERM on POSIX; Ctrl+C,
// Ctrl+Break or the console closing on Windows. Made on the main thread before the proxy starts
// any thread (on POSIX the threads inherit the signal mask it sets, so the signals come to
// wait() instead of landing on a connection thread).
class StopRequest {
public:
  StopRequest();
  StopRequest(const StopRequest &) = delete;
  StopRequest &operator=(const StopRequest &) = delete;
  // Returns once the user asked to stop.
  void wait();
};
