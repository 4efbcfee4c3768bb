#include "app/qt/InstanceBell.h"

#include <QSocketNotifier>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Beside the single-instance lock, which only the first instance holds: so only it ever binds
// the name, and removing a name left by one that was killed takes nobody's away.
std::string bellPath() {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && runtime[0] == '/' ? std::string(runtime) + "/calvoran.sock"
                                      : "/tmp/calvoran-" + std::to_string(::getuid()) + ".sock";
}

bool addressOf(const std::string &path, sockaddr_un &address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

} // namespace

InstanceBell::InstanceBell(std::function<void()> ring, QObject *parent)
    : QObject(parent), ring_(std::move(ring)), path_(bellPath()) {
  sockaddr_un address;
  if (!addressOf(path_, address))
    return;
  net::Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid())
    return;
  ::unlink(path_.c_str());
  // Made for its owner only, whatever the umask (in /tmp others could otherwise ring it).
  const mode_t mask = ::umask(0077);
  const bool bound =
      ::bind(listener.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  ::umask(mask);
  if (!bound || ::listen(listener.fd(), 4) != 0)
    return;
  listener_ = std::move(listener);
  notifier_ = new QSocketNotifier(listener_.fd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &InstanceBell::answer);
}

InstanceBell::~InstanceBell() {
  if (listener_.valid())
    ::unlink(path_.c_str());
}

void InstanceBell::answer() {
  bool rang = false;
  for (int i = 0; i < 16; ++i) {
    net::Socket caller(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!caller.valid())
      break;
    rang = true;
  }
  if (rang && ring_)
    ring_();
}

bool InstanceBell::Ring() {
  sockaddr_un address;
  if (!addressOf(bellPath(), address))
    return false;
  net::Socket caller(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return caller.valid() &&
         ::connect(caller.fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}
