// Sockets, threads, memory and files on Windows (Winsock 2). What Windows lacks, and what
// stands in for it:
// - no eventfd or pipe that WSAPoll can watch: the stop signal is a connected loopback TCP pair,
//   and Signal() sends one byte that is never read, so the reading end stays readable;
// - no MSG_DONTWAIT or accept4 flags: every socket is made non-blocking with FIONBIO;
// - no SIOCOUTQ: how much of what we sent is still unacknowledged is not known (-1), and the
//   close before a peer that may still send waits for its FIN instead, within the same bound;
// - no SO_REUSEADDR as Linux means it: SO_EXCLUSIVEADDRUSE keeps a second listener off a port
//   in use (Windows' SO_REUSEADDR would let it share the port), and SO_REUSEADDR is what
//   sharing asks for;
// - no descriptor limit to raise, and no EMFILE to keep a spare descriptor for;
// - no malloc_trim: the system heap gives its free pages back by itself, nothing to trim;
// - no mmap'd thread stacks: _beginthreadex reserves the same fixed stack size;
// - no SIGPIPE: nothing to block, a send to a peer that has gone simply fails;
// - no TCP_KEEPIDLE in every header set: SIO_KEEPALIVE_VALS sets the same 5 minutes before the
//   first probe, with Windows' own 1 s between probes;
// - no O_TMPFILE: a temporary file opened with FILE_FLAG_DELETE_ON_CLOSE, gone once closed.
// Socket handles travel as int (see Socket.h): kernel handles keep 32 significant bits.
#include "net/Socket.h"

#include "net/IdException.h"
#include "net/Platform.h"
#include "net/windows/Winsock.h"

#include <windows.h>

#include <mstcpip.h>
#include <process.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace {

using net::windows::fdOf;
using net::windows::handleOf;
using net::windows::startWinsock;
using net::windows::systemMessage;

HANDLE fileOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

void setNonBlocking(int fd) {
  u_long one = 1;
  ::ioctlsocket(handleOf(fd), FIONBIO, &one);
}

// A socket that no child process inherits.
net::Socket newSocket(int family) {
  startWinsock();
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  net::Socket socket(fdOf(s));
  if (socket.valid())
    setNonBlocking(socket.fd());
  return socket;
}

} // namespace

namespace net::windows {

std::string systemMessage(int error) {
  wchar_t *text = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string out;
  if (length > 0 && text) {
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr,
                          nullptr);
  }
  if (text)
    ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  if (out.empty())
    out = "Unknown error " + std::to_string(error);
  return out;
}

void startWinsock() {
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0)
    throw EIdSocketError(started);
}

} // namespace net::windows

EIdSocketError::EIdSocketError(int error)
    : EIdException("Socket Error # " + std::to_string(error) + "\n" + systemMessage(error)),
      LastError(error) {}

namespace net {

const int kErrorConnectionRefused = WSAECONNREFUSED;
const int kErrorInvalidArgument = WSAEINVAL;
const int kErrorNoAddress = WSAHOST_NOT_FOUND;
const int kErrorConnectionReset = WSAECONNRESET;
const int kErrorAddressInUse = WSAEADDRINUSE;

void Socket::reset(int fd) {
  if (fd_ >= 0)
    ::closesocket(handleOf(fd_));
  fd_ = fd;
}

void prepareConnectedSocket(int fd) {
  // Windows has no per-call MSG_DONTWAIT: the socket itself is made non-blocking.
  setNonBlocking(fd);
  BOOL one = TRUE;
  ::setsockopt(handleOf(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
               sizeof one);
}

void enableKeepAlive(int fd, int idleSeconds) {
  SOCKET s = handleOf(fd);
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&one), sizeof one);
  // The ioctl sets the interval between probes too: Windows' own default, 1 s, is kept.
  tcp_keepalive values{1, static_cast<ULONG>(idleSeconds) * 1000, 1000};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
}

// Not asked of Winsock: its headers here offer neither TCP_MAXSEG nor TCP_INFO.
int segmentSize(int) { return 0; }
long roundTripMicros(int) { return -1; }

void setReceiveBuffer(int fd, int bytes) {
  ::setsockopt(handleOf(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
               sizeof bytes);
}

StopSignal::StopSignal() {
  // A loopback pair: a listener on 127.0.0.1 and an ephemeral port, one connect, one accept.
  Socket listener = newSocket(AF_INET);
  if (!listener.valid())
    throw EIdSocketError(::WSAGetLastError());
  sockaddr_storage storage{};
  auto &address = reinterpret_cast<sockaddr_in &>(storage);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  SOCKET l = handleOf(listener.fd());
  if (::bind(l, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(l, 1) != 0 || ::getsockname(l, reinterpret_cast<sockaddr *>(&address), &length))
    throw EIdSocketError(::WSAGetLastError());
  Socket writer = newSocket(AF_INET);
  if (!writer.valid())
    throw EIdSocketError(::WSAGetLastError());
  int rc = startConnect(writer.fd(), storage, sizeof address);
  if (rc > 0)
    throw EIdSocketError(rc);
  PollEntry ready{listener.fd(), kReadable, 0};
  if (pollSockets(&ready, 1, 5000, nullptr) == 0)
    throw EIdSocketError(WSAETIMEDOUT);
  Socket reader(fdOf(::accept(l, nullptr, nullptr)));
  if (!reader.valid())
    throw EIdSocketError(::WSAGetLastError());
  fd_ = reader.release();
  writeFd_ = writer.release();
}

StopSignal::~StopSignal() {
  ::closesocket(handleOf(fd_));
  ::closesocket(handleOf(writeFd_));
}

void StopSignal::Signal() {
  // Never read back: the byte stays, so fd_ stays readable for every later poll. Only the
  // first signal sends; later ones would only fill the buffer.
  if (!signalled_.exchange(true, std::memory_order_acq_rel))
    ::send(handleOf(writeFd_), "x", 1, 0);
}

namespace {
unsigned __stdcall runThreadBody(void *arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(arg));
  (*body)();
  return 0;
}
} // namespace

Thread::Thread(std::function<void()> body, std::size_t stackSize) {
  auto heapBody = std::make_unique<std::function<void()>>(std::move(body));
  // The size is the stack's whole reservation, committed as it is used.
  std::uintptr_t handle =
      ::_beginthreadex(nullptr, static_cast<unsigned>(stackSize), runThreadBody, heapBody.get(),
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    int err = errno;
    throw EIdSocketError(err, "Could not start a thread: " + std::string(std::strerror(err)));
  }
  heapBody.release(); // the thread owns it now
  handle_ = handle;
  started_ = true;
}

void Thread::join() {
  if (started_) {
    HANDLE thread = reinterpret_cast<HANDLE>(handle_);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    started_ = false;
  }
}

void raiseOpenFileLimit() {}

long bytesWaiting(int fd) {
  u_long waiting = 0;
  if (::ioctlsocket(handleOf(fd), FIONREAD, &waiting) != 0)
    return -1;
  return static_cast<long>(waiting);
}

void shutdownBoth(int fd) { ::shutdown(handleOf(fd), SD_BOTH); }

void resetOnClose(int fd) {
  linger reset{1, 0}; // a close with a zero linger time sends a reset
  ::setsockopt(handleOf(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset),
               sizeof reset);
}

int unsentBytes(int, bool) { return -1; }

int socketError(int fd) {
  int error = 0;
  int length = sizeof error;
  ::getsockopt(handleOf(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length);
  return error;
}

Socket bindListener(const sockaddr_storage &address, socklen_t length, int backlog,
                    bool shareAddress, int &error) {
  Socket s = newSocket(address.ss_family);
  error = s.valid() ? 0 : ::WSAGetLastError();
  if (!s.valid())
    return {};
  SOCKET h = handleOf(s.fd());
  BOOL one = TRUE;
  ::setsockopt(h, SOL_SOCKET, shareAddress ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char *>(&one), sizeof one);
  if (address.ss_family == AF_INET6) {
    // Windows' default, said anyway: an IPv4 listener on the same port is a socket of its own.
    DWORD on = 1;
    ::setsockopt(h, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&on), sizeof on);
  }
  if (::bind(h, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
      (backlog >= 0 && ::listen(h, backlog) != 0)) {
    error = ::WSAGetLastError();
    return {};
  }
  return s;
}

int acceptClient(int listenFd, sockaddr_storage &peer, AcceptFailure &failure) {
  int peerLength = sizeof peer;
  SOCKET s = ::accept(handleOf(listenFd), reinterpret_cast<sockaddr *>(&peer), &peerLength);
  if (s != INVALID_SOCKET) {
    failure = AcceptFailure::kNone;
    setNonBlocking(fdOf(s));
    return fdOf(s);
  }
  int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR)
    failure = AcceptFailure::kTransient;
  else
    failure = AcceptFailure::kOther; // WSAENOBUFS, WSAEMFILE and the like
  return -1;
}

Socket reserveDescriptor() { return {}; }

Socket openStreamSocket(int family, int &error) {
  Socket s = newSocket(family);
  error = s.valid() ? 0 : ::WSAGetLastError();
  return s;
}

int startConnect(int fd, const sockaddr_storage &address, socklen_t length) {
  if (::connect(handleOf(fd), reinterpret_cast<const sockaddr *>(&address), length) == 0)
    return 0;
  int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK ? -1 : err;
}

void tuneAllocator() {}

bool canReturnFreeMemory() { return false; }

void returnFreeMemory() {}

int openTemporaryFile() {
  wchar_t dir[MAX_PATH + 1] = {};
  wchar_t path[MAX_PATH + 1] = {};
  if (::GetTempPathW(MAX_PATH + 1, dir) == 0 || ::GetTempFileNameW(dir, L"cvr", 0, path) == 0) {
    int err = static_cast<int>(::GetLastError());
    throw EIdSocketError(err, "Could not create a temporary file: " + systemMessage(err));
  }
  HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    int err = static_cast<int>(::GetLastError());
    ::DeleteFileW(path);
    throw EIdSocketError(err, "Could not create a temporary file: " + systemMessage(err));
  }
  return static_cast<int>(reinterpret_cast<std::intptr_t>(file));
}

void closeFile(int fd) { ::CloseHandle(fileOf(fd)); }

namespace {
OVERLAPPED at(std::int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return position;
}
constexpr std::size_t kMaxFileCall = 1u << 30;
} // namespace

std::size_t readFileAt(int fd, char *into, std::size_t count, std::int64_t offset) {
  OVERLAPPED position = at(offset);
  DWORD got = 0;
  if (!::ReadFile(fileOf(fd), into, static_cast<DWORD>(std::min(count, kMaxFileCall)), &got,
                  &position) &&
      ::GetLastError() != ERROR_HANDLE_EOF)
    throw EIdSocketError(static_cast<int>(::GetLastError()));
  return got;
}

void writeFileAt(int fd, const char *data, std::size_t count, std::int64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    OVERLAPPED position = at(offset + static_cast<std::int64_t>(done));
    DWORD put = 0;
    if (!::WriteFile(fileOf(fd), data + done,
                     static_cast<DWORD>(std::min(count - done, kMaxFileCall)), &put, &position))
      throw EIdSocketError(static_cast<int>(::GetLastError()));
    done += put;
  }
}

void resizeFile(int fd, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(fileOf(fd), FileEndOfFileInfo, &end, sizeof end))
    throw EIdSocketError(static_cast<int>(::GetLastError()));
}

bool bindsDatagram(const sockaddr_storage &address, socklen_t length) {
  startWinsock();
  Socket probe(fdOf(::WSASocketW(address.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                 WSA_FLAG_NO_HANDLE_INHERIT)));
  return probe.valid() &&
         ::bind(handleOf(probe.fd()), reinterpret_cast<const sockaddr *>(&address), length) == 0;
}

} // namespace net
