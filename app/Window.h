#pragma once
// The window, as the program's entry sees it: one unit per toolkit (app/qt/ on Linux,
// app/windows/ on Windows), picked by CMake. Main thread only.
#include <optional>
#include <string>

struct Options;

// Why no window can be shown (no display to show it on), or nothing when one can.
std::optional<std::string> whyNoWindow(const Options &options);

// Opens the main window (which starts the proxy) and runs it until it closes; returns the
// process's exit status. `program` is argv[0].
int runWindow(char *program, const Options &options);

// The window toolkit's own options, as --help tells them (may be empty).
extern const char *const kWindowOptionsHelp;
// What --help says of running without a display, at the end of --headless's entry (empty where
// a window can always be shown).
extern const char *const kNoDisplayHelp;
