#pragma once
// Helpers shared by the Windows units of net/.
#include <winsock2.h>

#include <cstdint>
#include <string>

namespace net::windows {

// Socket handles travel as int: kernel handles keep 32 significant bits (so that 32- and 64-bit
// programs can share them), and sign-extended back they are the same handle.
inline SOCKET handleOf(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }
inline int fdOf(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

// Starts Winsock once per process (the first call that needs it); throws on a failure.
void startWinsock();

// The system's text for an error code, in UTF-8, without the line break it ends with.
std::string systemMessage(int error);

} // namespace net::windows
