#pragma once
// The one exception hierarchy of the system. Every failure thrown by our code derives from
// EIdException; the messages are the texts that peers and the log see.
#include <stdexcept>
#include <string>

class EIdException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The peer closed its side before what was asked for arrived.
class EIdConnClosedGracefully : public EIdException {
public:
  EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};

// The peer of another connection, watched while this one was waited on (a proxy's client while
// its origin's answer is awaited), has gone: it reset or hung up, or it closed its side and this
// connection stayed silent for the grace it was given.
class EIdPeerLeft : public EIdException {
public:
  EIdPeerLeft() : EIdException("The watched peer left.") {}
};

// A failing system call on a socket; carries errno.
class EIdSocketError : public EIdException {
public:
  EIdSocketError(int error, const std::string &message) : EIdException(message), LastError(error) {}
  explicit EIdSocketError(int error);
  int LastError;
};

// A read waited longer than its limit for the next byte (ReadLine under LineIdleTimeout).
class EIdReadTimeout : public EIdException {
public:
  EIdReadTimeout() : EIdException("Read timed out.") {}
};

// A send that found no room for the whole of SendIdleTimeout: the peer does not read.
class EIdWriteTimeout : public EIdException {
public:
  EIdWriteTimeout() : EIdException("Write timed out.") {}
};

// The name look-up and connect of an outbound client took longer than it allows.
class EIdConnectTimeout : public EIdException {
public:
  EIdConnectTimeout() : EIdException("Connect timed out.") {}
};

class EIdCouldNotBindSocket : public EIdException {
public:
  EIdCouldNotBindSocket() : EIdException(kText) {}
  // Names the address and port that failed, where others of the same server were bound.
  explicit EIdCouldNotBindSocket(const std::string &endpoint)
      : EIdException(std::string(kText) + " (" + endpoint + ")") {}

private:
  static constexpr const char *kText =
      "Could not bind socket. Address and port are already in use.";
};

class EIdReadLnMaxLineLengthExceeded : public EIdException {
public:
  EIdReadLnMaxLineLengthExceeded() : EIdException("Max line length exceeded.") {}
};

class EIdTCPNoOnExecute : public EIdException {
public:
  EIdTCPNoOnExecute() : EIdException("You must have an OnExecute event.") {}
};

class EIdHostRequired : public EIdException {
public:
  EIdHostRequired() : EIdException("A host is required.") {}
};

class EIdPortRequired : public EIdException {
public:
  EIdPortRequired() : EIdException("A port is required.") {}
};

class EIdNotConnected : public EIdException {
public:
  EIdNotConnected() : EIdException("Not connected.") {}
};

// The server is being deactivated: every blocking wait on a connection thread ends with this.
class EIdStopped : public EIdException {
public:
  EIdStopped() : EIdException("Server stopped.") {}
};

// An index outside a list (the string list's index error).
class EListError : public EIdException {
public:
  explicit EListError(long long index)
      : EIdException("List index out of bounds (" + std::to_string(index) + ")") {}
};
