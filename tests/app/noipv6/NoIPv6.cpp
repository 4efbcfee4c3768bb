// Preloaded into the program (LD_PRELOAD) to make this machine one without IPv6: every IPv6
// socket is refused with EAFNOSUPPORT, as a kernel built or booted without IPv6 refuses it.
#include <cerrno>
#include <dlfcn.h>
#include <sys/socket.h>

extern "C" int socket(int domain, int type, int protocol) {
  using Socket = int (*)(int, int, int);
  static const auto next = reinterpret_cast<Socket>(::dlsym(RTLD_NEXT, "socket"));
  if (domain == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return next(domain, type, protocol);
}
