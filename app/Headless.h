#pragma once
// The proxy without a window: the window's start-up and log lines, on standard output. Runs on
// the program's main thread until the user asks it to stop (see StopRequest).
#include <optional>
#include <string>

class Settings;
struct StartOptions;

// Starts the proxy as the window does (the stored configuration and port, or the command line's
// `options` and `portText` in their place, through the Save action), writes every log line the
// view shows to standard output as it comes (dropping, and later counting, lines the output
// cannot keep up with), and on the stop request stops the proxy as closing the window does.
// Returns the exit status: 0 after the stop request, 1 when the proxy could not be started. A
// refused option is told on standard error, with status 1, before anything is stored. The store
// is flushed before the start is tried and on exit.
int runHeadless(Settings &settings, const std::optional<std::string> &portText,
                const StartOptions &options);
