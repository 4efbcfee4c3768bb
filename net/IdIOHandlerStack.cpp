#include "net/IdIOHandlerStack.h"

#include "net/IdException.h"
#include "net/IdStream.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

TIdIOHandlerStack::TIdIOHandlerStack() : stop_(net::currentStopSignal()) {}

TIdIOHandlerStack::TIdIOHandlerStack(net::Socket socket) : TIdIOHandlerStack() {
  Attach(std::move(socket));
}

TIdIOHandlerStack::~TIdIOHandlerStack() = default;

void TIdIOHandlerStack::Attach(net::Socket socket) {
  socket_ = std::move(socket);
  if (socket_.valid())
    net::prepareConnectedSocket(socket_.fd());
  input_.clear();
  consumed_ = 0;
  peerClosed_ = false;
}

void TIdIOHandlerStack::requireOpen() const {
  if (!socket_.valid())
    throw EIdNotConnected();
}

void TIdIOHandlerStack::compact() {
  if (consumed_ == input_.size()) {
    input_.clear();
    consumed_ = 0;
    // An idle connection should not keep a large buffer alive.
    if (input_.capacity() > 4 * kBufferSize)
      input_.shrink_to_fit();
  } else if (consumed_ > input_.size() / 2) {
    input_.erase(0, consumed_);
    consumed_ = 0;
  }
}

long TIdIOHandlerStack::receive(int timeoutMs) {
  requireOpen();
  if (peerClosed_)
    return 0;
  compact();
  std::size_t old = input_.size();
  input_.resize(old + kBufferSize);
  for (;;) {
    ssize_t n = ::recv(socket_.fd(), input_.data() + old, kBufferSize, MSG_DONTWAIT);
    if (n > 0) {
      input_.resize(old + static_cast<std::size_t>(n));
      return n;
    }
    if (n == 0) {
      input_.resize(old);
      peerClosed_ = true;
      return 0;
    }
    int err = errno;
    if (err == EINTR)
      continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      input_.resize(old);
      throw EIdSocketError(err);
    }
    bool ready = false;
    try {
      ready = net::waitFor(socket_.fd(), POLLIN, timeoutMs, stop_.get());
    } catch (...) {
      input_.resize(old);
      throw;
    }
    if (!ready) {
      input_.resize(old);
      return -1;
    }
  }
}

std::string TIdIOHandlerStack::ReadLine(char terminator) {
  std::size_t scanned = 0; // bytes after consumed_ already searched
  for (;;) {
    auto begin = input_.begin() + static_cast<std::ptrdiff_t>(consumed_);
    auto it = std::find(begin + static_cast<std::ptrdiff_t>(scanned), input_.end(), terminator);
    if (it != input_.end()) {
      auto length = static_cast<std::size_t>(it - begin);
      if (length > MaxLineLength)
        throw EIdReadLnMaxLineLengthExceeded();
      std::string line(begin, it);
      consumed_ += length + 1;
      if (terminator == '\n' && !line.empty() && line.back() == '\r')
        line.pop_back();
      return line;
    }
    scanned = InputBufferSize();
    if (scanned > MaxLineLength)
      throw EIdReadLnMaxLineLengthExceeded();
    if (receive(-1) == 0)
      throw EIdConnClosedGracefully();
  }
}

void TIdIOHandlerStack::CaptureLines(std::vector<std::string> &lines, std::string_view delimiter,
                                     bool unstuff) {
  for (;;) {
    std::string line = ReadLine();
    if (line == delimiter)
      return;
    if (unstuff && line.size() >= 2 && line[0] == '.' && line[1] == '.')
      line.erase(0, 1);
    lines.push_back(std::move(line));
  }
}

void TIdIOHandlerStack::sendAll(const char *data, std::size_t size) {
  requireOpen();
  std::size_t done = 0;
  while (done < size) {
    std::size_t chunk = std::min(size - done, kBufferSize * 8);
    ssize_t n = ::send(socket_.fd(), data + done, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR)
      continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      throw EIdSocketError(err);
    net::waitFor(socket_.fd(), POLLOUT, -1, stop_.get());
  }
}

void TIdIOHandlerStack::WriteLine(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.append(text).append("\r\n");
  sendAll(out.data(), out.size());
}

void TIdIOHandlerStack::WriteLines(const std::vector<std::string> &lines) {
  if (lines.empty())
    return;
  std::size_t total = 0;
  for (const auto &line : lines)
    total += line.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto &line : lines)
    out.append(line).append("\r\n");
  sendAll(out.data(), out.size());
}

void TIdIOHandlerStack::WriteBytes(std::string_view bytes) {
  if (bytes.empty())
    return;
  if (peerClosed_)
    throw EIdConnClosedGracefully();
  sendAll(bytes.data(), bytes.size());
}

void TIdIOHandlerStack::ReadToStream(TStream &stream, std::int64_t count, bool untilDisconnect) {
  if (!untilDisconnect && count <= 0)
    return;
  auto remaining = [&] { return untilDisconnect ? kBufferSize : static_cast<std::size_t>(count); };
  // Bytes already buffered come first.
  std::size_t take = std::min(InputBufferSize(), remaining());
  if (take > 0) {
    stream.Write(input_.data() + consumed_, take);
    consumed_ += take;
    if (!untilDisconnect)
      count -= static_cast<std::int64_t>(take);
  }
  while (untilDisconnect || count > 0) {
    std::size_t want = std::min(remaining(), kBufferSize);
    // Receive into the (empty) input buffer, never more than asked for, so bytes past a counted
    // body stay unread on the socket.
    compact();
    long n = receive(-1);
    if (n == 0) {
      if (untilDisconnect)
        return;
      throw EIdConnClosedGracefully();
    }
    std::size_t got = std::min(InputBufferSize(), want);
    stream.Write(input_.data() + consumed_, got);
    consumed_ += got;
    if (!untilDisconnect)
      count -= static_cast<std::int64_t>(got);
  }
}

void TIdIOHandlerStack::WriteStream(TStream &stream) {
  stream.SetPosition(0);
  std::string chunk(kBufferSize, '\0');
  for (;;) {
    std::size_t n = stream.Read(chunk.data(), chunk.size());
    if (n == 0)
      return;
    sendAll(chunk.data(), n);
  }
}

void TIdIOHandlerStack::ReadAvailable(std::string &buffer) {
  if (!peerClosed_)
    receive(ReadTimeout);
  if (peerClosed_)
    throw EIdConnClosedGracefully();
  TakeBuffered(buffer, InputBufferSize());
}

bool TIdIOHandlerStack::IsConnected() {
  if (!socket_.valid())
    return false;
  if (InputBufferSize() > 0)
    return true;
  if (!peerClosed_) {
    try {
      ReadNonBlocking();
    } catch (const EIdSocketError &) {
      peerClosed_ = true; // a reset connection is a closed one
    }
  }
  return !peerClosed_ || InputBufferSize() > 0;
}

std::size_t TIdIOHandlerStack::TakeBuffered(std::string &out, std::size_t max) {
  std::size_t n = std::min(max, InputBufferSize());
  out.append(input_, consumed_, n);
  consumed_ += n;
  return n;
}

bool TIdIOHandlerStack::FillBuffer() {
  while (InputBufferSize() == 0) {
    if (receive(-1) == 0)
      return false;
  }
  return true;
}

bool TIdIOHandlerStack::ReadNonBlocking() {
  receive(0);
  return !peerClosed_;
}

void TIdIOHandlerStack::Interrupt() {
  if (socket_.valid())
    ::shutdown(socket_.fd(), SHUT_RDWR);
}

void TIdIOHandlerStack::Close() {
  if (!socket_.valid())
    return;
  ::shutdown(socket_.fd(), SHUT_WR);
  // Unread bytes at close() make the kernel send a reset, which can destroy the response the
  // peer has not read yet; take what is already here first.
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(socket_.fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0)
      break;
  }
  socket_.reset();
  input_.clear();
  consumed_ = 0;
  peerClosed_ = true;
}
