#pragma once
// How many descriptors this process has open, for tests that check nothing leaks.
#include <cstddef>
#include <filesystem>

inline std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n; // the listing's own descriptor is counted every time alike
}
