#pragma once
// The proxy without a window: the window's start-up and log lines, on standard output. Runs on
// the program's main thread until the user asks it to stop (see StopRequest).
#include "app/ProxyControl.h"

#include <optional>
#include <string>

class Settings;

// Starts the proxy as the window does (the stored allowed-client list, or `allowText` in its
// place, and the stored port, or `portText` in its place, through the Save action), writes every
// log line to standard output as it comes (dropping, and later counting, lines the output
// cannot keep up with), and on the stop request stops the proxy as closing the window does.
// Returns the exit status: 0 after the stop request, 1 when the proxy could not be started. A
// malformed allowed-client list is told on standard error, with status 1, before anything is
// stored; so is a malformed parent proxy (`route`). The store is flushed before the start is tried
// and on exit.
int runHeadless(Settings &settings, const std::optional<std::string> &portText,
                const std::optional<std::string> &allowText, const RouteOptions &route = {});
