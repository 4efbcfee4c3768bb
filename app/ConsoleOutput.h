#pragma once
// How the headless log reaches standard output: one platform unit per system, picked by CMake.
// Only the log's writer thread calls it.
#include <string_view>

// Writes all of `text` (whole lines, UTF-8) to standard output, waiting as long as the output
// does. False when the output is gone (its reader closed it): the text is lost.
bool writeStandardOutput(std::string_view text);
