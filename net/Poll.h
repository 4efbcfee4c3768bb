#pragma once
// Waiting on several sockets at once, and the non-blocking socket calls that go with it, for
// the relay and the tunnel: the same contract on every platform. Any thread, for sockets that
// it uses.
#include <cstddef>

namespace net {

class StopSignal;

// What a PollEntry waits for (`want`) and what was found (`got`).
enum Readiness : short {
  kReadable = 1,   // bytes to receive, or the peer's close to read
  kWritable = 2,   // room to send
  kPeerClosed = 4, // the peer has closed its sending side (its FIN arrived); unread bytes may
                   // still be there. Reported only when wanted.
  kFailed = 8,     // a reset, an error or a hang-up of both directions; always reported
};

// One socket to watch; fd -1 is ignored.
struct PollEntry {
  int fd = -1;
  short want = 0;
  short got = 0;
};

// A connection whose peer waits for the bytes of another (a proxy's client while its origin's
// answer is read), watched by the waits for those bytes: its reset or hang-up ends a wait at
// once; the close of its sending side only once the other connection has then stayed silent for
// graceMs, since a peer may half-close after its request and still read the answer. Used by the
// one thread that waits.
struct PeerWatch {
  int fd = -1; // -1: nothing watched
  int graceMs = 0;
  bool closedSending = false; // its FIN has been seen: from then on each silence is timed
};

// Waits until one of the entries is ready, at most timeoutMs (-1: no limit). Returns the number
// of entries with something in `got`, 0 on time-out. The stop signal, when given, ends the wait
// with EIdStopped.
int pollSockets(PollEntry *entries, std::size_t count, int timeoutMs, const StopSignal *stop);

// One receive that never waits: the count, 0 at the peer's close, -1 when nothing is there now
// (error 0) or on a failure (error set, a platform error code).
long receiveNow(int fd, char *into, std::size_t size, int &error);
// One send that never waits, as much as the socket takes now: the count (0: no room now), or
// -1 on a failure (error set). A peer that has gone is a failure, never a signal.
long sendNow(int fd, const char *data, std::size_t size, int &error);
// Passes our end of the stream on (a FIN after what was sent).
void shutdownSending(int fd);
// The error pending on a socket that reported kFailed; a reset when it reports none.
int pendingError(int fd);

} // namespace net
