#pragma once
// How many descriptors (on Windows: kernel handles) this process has open, for tests that check
// nothing leaks.
#include <cstddef>

#if defined(_WIN32)
#include <windows.h>
#else
#include <filesystem>
#endif

inline std::size_t openDescriptors() {
#if defined(_WIN32)
  DWORD handles = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
  return handles;
#else
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n; // the listing's own descriptor is counted every time alike
#endif
}
