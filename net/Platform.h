#pragma once
// The system calls whose form differs between platforms, as the rest of net/ uses them: each is
// implemented once in net/posix/ and once in net/windows/, and CMake builds one of the two.
// Internal to net/. Any thread, for the sockets and files it uses.
#include "net/Socket.h"
#include "net/SocketAddress.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace net {

// Error codes that the portable code reports itself, in the platform's own numbering (so that
// EIdSocketError finds the platform's text for them).
extern const int kErrorConnectionRefused;
extern const int kErrorInvalidArgument;
extern const int kErrorNoAddress; // a name that resolved to no usable address
extern const int kErrorConnectionReset;
extern const int kErrorAddressInUse;

// Connected sockets.
// Bytes waiting to be received, or -1 when the system does not say.
long bytesWaiting(int fd);
// Both directions shut down: a peer gets our FIN, and our own receives end.
void shutdownBoth(int fd);
// The next close sends a reset instead of a FIN.
void resetOnClose(int fd);
// Bytes we sent that the peer has not yet acknowledged (or, with notYetSent, that have not even
// left): 0 when there are none or a reset would lose none of them, -1 when the system does not
// say.
int unsentBytes(int fd, bool notYetSent);
// The error a socket holds (a failed connect, a reset): 0 for none.
int socketError(int fd);
// Whether a datagram socket can bind to the address (port 0): the address is this machine's.
bool bindsDatagram(const sockaddr_storage &address, socklen_t length);

// Listening.
// A listening socket bound to the address, non-blocking; invalid on any failure, with `error`
// set to the system's error. With shareAddress, other listeners may bind the same address and port.
// An IPv6 socket takes IPv6 clients only: IPv4 has a socket of its own. A backlog of -1 binds
// without listening (connects to it are refused).
Socket bindListener(const sockaddr_storage &address, socklen_t length, int backlog,
                    bool shareAddress, int &error);
Socket bindListener(const sockaddr_storage &address, socklen_t length, int backlog,
                    bool shareAddress);
enum class AcceptFailure {
  kNone,
  kTransient,        // nobody there after all, or the client went away: try again
  kOutOfDescriptors, // the process ran out of descriptors
  kOther,            // anything else (memory, buffers): pause before trying again
};
// Accepts one client as a non-blocking socket; -1 with `failure` set when none was accepted.
int acceptClient(int listenFd, sockaddr_storage &peer, AcceptFailure &failure);
// A descriptor held in reserve for accepting when descriptors run out; invalid where the system
// reports no such shortage.
Socket reserveDescriptor();

// Connecting.
// A non-blocking stream socket of the family; invalid with `error` set on a failure.
Socket openStreamSocket(int family, int &error);
// Starts a connect: 0 when connected at once, -1 while it goes on, else the error.
int startConnect(int fd, const sockaddr_storage &address, socklen_t length);
struct ResolvedAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};
// The IPv4 and IPv6 addresses of a name, in the resolver's order. Throws EIdSocketError when the
// name does not resolve; the stop signal ends the wait with EIdStopped, and the deadline passing
// with EIdConnectTimeout, leaving the resolver to finish by itself.
std::vector<ResolvedAddress> resolveName(const std::string &host, int port, const StopSignal *stop,
                                         std::chrono::steady_clock::time_point deadline);

// Memory.
// Settings for the allocator of a server process; the first call makes them.
void tuneAllocator();
// Whether returnFreeMemory() can give anything back here.
bool canReturnFreeMemory();
// Gives the allocator's free pages back to the system.
void returnFreeMemory();

// Temporary files for bodies too large for memory: nameless or removed on close, so nothing is
// left behind. Each throws EIdSocketError on a failure.
int openTemporaryFile();
void closeFile(int fd);
std::size_t readFileAt(int fd, char *into, std::size_t count, std::int64_t offset);
void writeFileAt(int fd, const char *data, std::size_t count, std::int64_t offset);
void resizeFile(int fd, std::int64_t size);

} // namespace net
