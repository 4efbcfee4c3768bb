#include "net/IdIOHandlerStack.h"

#include "net/IdException.h"
#include "net/IdStream.h"
#include "net/Platform.h"
#include "net/Poll.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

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
  peerClosed_ = false;
  PeerMaySendAtClose = false;
  resetAtClose_ = false;
  lineDeadline_.reset();
  linesRead_ = lineBytesRead_ = 0;
  watch_ = {};
}

void TIdIOHandlerStack::requireOpen() const {
  if (!socket_.valid() || resetAtClose_)
    throw EIdNotConnected();
}

void TIdIOHandlerStack::InputBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_)
    begin_ = end_ = 0;
}

char *TIdIOHandlerStack::InputBuffer::prepare(std::size_t want) {
  if (capacity_ - end_ >= want)
    return data_.get() + end_;
  std::size_t used = size();
  if (begin_ > 0 && capacity_ - used >= want) {
    std::memmove(data_.get(), data_.get() + begin_, used);
  } else {
    std::size_t capacity = std::max(capacity_ * 2, used + want);
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (used > 0)
      std::memcpy(data.get(), data_.get() + begin_, used);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  begin_ = 0;
  end_ = used;
  return data_.get() + end_;
}

void TIdIOHandlerStack::InputBuffer::release() {
  if (size() == 0) {
    data_.reset();
    capacity_ = begin_ = end_ = 0;
  }
}

namespace {

// The least a receive makes room for: a request line with its headers fits.
constexpr std::size_t kMinReceive = 1024;

} // namespace

long TIdIOHandlerStack::receive(int timeoutMs) {
  requireOpen();
  if (peerClosed_)
    return 0;
  for (;;) {
    std::size_t want = kBufferSize;
    if (input_.room() < want) {
      // Grow by what is waiting, not by a whole kBufferSize: thousands of connections each
      // holding a few bytes would otherwise hold 32 KiB each.
      long waiting = net::bytesWaiting(socket_.fd());
      if (waiting >= 0)
        want = std::clamp(static_cast<std::size_t>(waiting), kMinReceive, want);
    }
    char *into = input_.prepare(want);
    long n = receiveNow(into, input_.room());
    if (n > 0)
      input_.commit(static_cast<std::size_t>(n));
    if (n >= 0)
      return n;
    input_.release();     // while empty: a connection waiting for its peer keeps no buffer
    if (timeoutMs == 0) { // nothing there now; a poll would say no more
      if (stop_ && stop_->Signalled())
        throw EIdStopped();
      return -1;
    }
    if (!net::waitFor(socket_.fd(), net::kReadable, timeoutMs, stop_.get(), watch_))
      return -1;
  }
}

long TIdIOHandlerStack::receiveNow(char *into, std::size_t size) {
  int error = 0;
  long n = net::receiveNow(socket_.fd(), into, size, error);
  if (n == 0)
    peerClosed_ = true;
  if (error != 0)
    throw EIdSocketError(error);
  return n;
}

long TIdIOHandlerStack::ReceiveInto(char *into, std::size_t max) {
  requireOpen();
  if (peerClosed_)
    return 0;
  for (;;) {
    long n = receiveNow(into, max);
    if (n >= 0)
      return n;
    net::waitFor(socket_.fd(), net::kReadable, -1, stop_.get(), watch_);
  }
}

std::string TIdIOHandlerStack::ReadLine(char terminator) {
  std::size_t scanned = 0; // bytes of the buffer already searched
  for (;;) {
    std::string_view data = input_.view();
    auto at = data.find(terminator, scanned);
    if (at != std::string_view::npos) {
      if (at > MaxLineLength)
        throw EIdReadLnMaxLineLengthExceeded();
      std::string line(data.substr(0, at));
      input_.consume(at + 1);
      if (terminator == '\n' && !line.empty() && line.back() == '\r')
        line.pop_back();
      ++linesRead_;
      lineBytesRead_ += line.size() + 2; // as if every line ended in CR LF
      return line;
    }
    scanned = data.size();
    if (scanned > MaxLineLength)
      throw EIdReadLnMaxLineLengthExceeded();
    int timeout = LineIdleTimeout;
    if (lineDeadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*lineDeadline_ -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0)
        throw EIdReadTimeout();
      if (timeout < 0 || left.count() < timeout)
        timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    long n = receive(timeout);
    if (n == 0)
      throw EIdConnClosedGracefully();
    if (n < 0)
      throw EIdReadTimeout();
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
    int error = 0;
    long n = net::sendNow(socket_.fd(), data + done, chunk, error);
    if (n < 0)
      throw EIdSocketError(error);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (!net::waitFor(socket_.fd(), net::kWritable, SendIdleTimeout, stop_.get()))
      throw EIdWriteTimeout();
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
  for (;;) {
    // Buffered bytes first; a counted read takes no more than it asked for, so bytes past it
    // stay for the next read.
    std::string_view data = input_.view();
    if (!untilDisconnect && static_cast<std::int64_t>(data.size()) > count)
      data = data.substr(0, static_cast<std::size_t>(count));
    if (!data.empty()) {
      stream.Write(data.data(), data.size());
      input_.consume(data.size());
      if (!untilDisconnect)
        count -= static_cast<std::int64_t>(data.size());
    }
    if (!untilDisconnect && count == 0)
      return;
    if (receive(-1) == 0) {
      if (untilDisconnect)
        return;
      throw EIdConnClosedGracefully();
    }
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
  out.append(input_.view().substr(0, n));
  input_.consume(n);
  return n;
}

bool TIdIOHandlerStack::FillBuffer() {
  while (InputBufferSize() == 0) {
    if (receive(-1) == 0)
      return false;
  }
  return true;
}

bool TIdIOHandlerStack::ReadMore() {
  for (;;) {
    long n = receive(-1);
    if (n >= 0)
      return n > 0;
  }
}

bool TIdIOHandlerStack::ReadNonBlocking() {
  receive(0);
  return !peerClosed_;
}

void TIdIOHandlerStack::Interrupt() {
  if (socket_.valid())
    net::shutdownBoth(socket_.fd());
}

void TIdIOHandlerStack::Close() {
  if (!socket_.valid())
    return;
  if (!resetAtClose_) // a shutdown would send a FIN ahead of the reset
    lingerBeforeClose();
  socket_.reset();
  input_.clear();
  input_.release();
  peerClosed_ = true;
}

void TIdIOHandlerStack::Abort() {
  if (!socket_.valid())
    return;
  // The socket stays open until Close (or the handler's end): a server's connection may be
  // interrupted from another thread up to its close, which the connection's own lock orders.
  net::resetOnClose(socket_.fd());
  resetAtClose_ = true;
  input_.clear();
  input_.release();
  peerClosed_ = true;
}

void TIdIOHandlerStack::lingerBeforeClose() {
  int fd = socket_.fd();
  // close() with unread input, or input that arrives after it, makes the kernel send a reset,
  // and a reset throws away whatever of ours the peer has not received yet (the end of a
  // response, the last bytes of a tunnel). A silent peer (a client reading its response) that
  // has every byte of ours on the way is closed at once: the close sends our FIN after the
  // data. A peer that is still sending, or may be, or that has not yet taken all we sent, gets
  // our FIN first; then we take its input until it closes too, or until everything we sent has
  // arrived (then a reset loses nothing); never longer than the bound, and not at all once
  // stopping.
  char sink[16384];
  int error = 0;
  long n = net::receiveNow(fd, sink, sizeof sink, error);
  if (n == 0 || error != 0)
    return; // the peer closed as well, or the connection is gone: nothing to protect
  // Where the system does not say what is still unsent (-1), the close goes ahead at once,
  // and it still sends what is queued before the FIN.
  if (n < 0 && !PeerMaySendAtClose && input_.size() == 0 && net::unsentBytes(fd, true) <= 0)
    return;
  net::shutdownSending(fd);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
  int waitMs = 1;
  for (;;) {
    if (Clock::now() >= deadline || (stop_ && stop_->Signalled()))
      return;
    n = net::receiveNow(fd, sink, sizeof sink, error);
    if (n == 0 || error != 0)
      return;
    // Not known (-1): wait for the peer's close, within the bound.
    if (net::unsentBytes(fd, false) == 0)
      return;
    if (n > 0)
      continue; // more may be waiting
    net::PollEntry entry{fd, net::kReadable, 0};
    try {
      net::pollSockets(&entry, 1, waitMs, stop_.get());
    } catch (const EIdException &) {
      return; // stopping, or the wait itself failed: close now
    }
    waitMs = std::min(waitMs * 2, 50);
  }
}
