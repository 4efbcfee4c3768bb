#pragma once
// The buffered I/O handler of one TCP connection: owns the socket and an input buffer, and gives
// the line, block and stream operations that the servers and the relay use. Used by the one
// thread that serves the connection; only Interrupt() may be called from another thread.
// Every blocking wait also watches the stop signal that was current when the handler was made.
#include "net/Socket.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TStream;

class TIdIOHandlerStack {
public:
  static constexpr std::size_t kMaxLineLength = 16384;
  static constexpr std::size_t kBufferSize = 32768; // RecvBufferSize and SendBufferSize

  TIdIOHandlerStack();
  explicit TIdIOHandlerStack(net::Socket socket);
  ~TIdIOHandlerStack();
  TIdIOHandlerStack(const TIdIOHandlerStack &) = delete;
  TIdIOHandlerStack &operator=(const TIdIOHandlerStack &) = delete;

  // Takes over a connected socket (made non-blocking, TCP_NODELAY) and forgets earlier state.
  void Attach(net::Socket socket);
  int Fd() const { return socket_.fd(); }
  bool Opened() const { return socket_.valid(); }

  // Milliseconds that ReadAvailable waits; -1 means no limit.
  int ReadTimeout = -1;
  // Milliseconds that ReadLine (and so CaptureLines) waits for each next byte before it throws
  // EIdReadTimeout; -1 means no limit. A peer that starts a line and then falls silent would
  // otherwise hold its connection (and its thread) for ever.
  int LineIdleTimeout = -1;
  // Milliseconds that a send may wait for room without any byte leaving before it throws
  // EIdWriteTimeout; -1 means no limit. A peer that never reads would otherwise hold its
  // connection for ever.
  int SendIdleTimeout = -1;
  std::size_t MaxLineLength = kMaxLineLength;
  // A point in time by which ReadLine must have its line, whatever the pace of the bytes; past
  // it, ReadLine throws EIdReadTimeout. For a head that must be complete in a given time.
  void SetLineDeadline(std::chrono::steady_clock::time_point deadline) { lineDeadline_ = deadline; }
  void ClearLineDeadline() { lineDeadline_.reset(); }
  // Lines taken by ReadLine since the handler took its socket or the counts were last reset,
  // and their bytes with their line ends: what a head has used so far.
  std::size_t LinesRead() const { return linesRead_; }
  std::size_t LineBytesRead() const { return lineBytesRead_; }
  // Starts both counts again from 0: the lines read so far belong to no head to come.
  void ResetLineCounts() { linesRead_ = lineBytesRead_ = 0; }

  // One line ended by the terminator (LF); one CR directly before an LF is dropped. More than
  // MaxLineLength bytes before the LF, or buffered without one, throws
  // EIdReadLnMaxLineLengthExceeded; a close before the LF throws EIdConnClosedGracefully, and
  // LineIdleTimeout passing without a byte throws EIdReadTimeout.
  std::string ReadLine(char terminator = '\n');
  // Reads lines until one equals `delimiter` (consumed, not stored), appending the others;
  // with unstuff, a line beginning with ".." loses its first dot.
  void CaptureLines(std::vector<std::string> &lines, std::string_view delimiter = "",
                    bool unstuff = true);
  void WriteLine(std::string_view text);                  // text + CR LF, one send
  void WriteLines(const std::vector<std::string> &lines); // each + CR LF, one send; none: nothing
  void WriteBytes(std::string_view bytes);                // all bytes, blocking; empty: nothing
  // Counted (untilDisconnect false): exactly count bytes, or EIdConnClosedGracefully when the
  // peer closes first; count <= 0 reads nothing. Until-disconnect: everything until the close.
  void ReadToStream(TStream &stream, std::int64_t count, bool untilDisconnect);
  // The whole stream from its first byte, in chunks of at most kBufferSize.
  void WriteStream(TStream &stream);
  // Waits up to ReadTimeout for data, takes at most one receive, then: if the peer has closed,
  // throws EIdConnClosedGracefully; otherwise appends every buffered byte to `buffer`.
  void ReadAvailable(std::string &buffer);
  // Open, and either the peer has not closed or unread bytes remain. Polls without waiting.
  bool IsConnected();

  // Beyond the classic operations, for the streaming relay and the tunnel:
  std::size_t InputBufferSize() const { return input_.size(); }
  // The bytes received and not yet taken; valid until the next call on this handler.
  std::string_view Buffered() const { return input_.view(); }
  void Consume(std::size_t count) { input_.consume(std::min(count, input_.size())); }
  // Frees the input buffer's memory while it is empty (an idle connection keeps none).
  void ReleaseBuffer() { input_.release(); }
  // Sends every byte, blocking, whatever the peer's sending side did (an HTTP client may
  // half-close after its request and still read the response).
  void Write(std::string_view bytes) { sendAll(bytes.data(), bytes.size()); }
  // Moves up to max buffered bytes into out (appending); returns how many.
  std::size_t TakeBuffered(std::string &out, std::size_t max);
  // Waits (no limit) until bytes are buffered or the peer closes; reads at most one receive.
  // Returns false when the peer has closed and nothing is buffered.
  bool FillBuffer();
  // Waits (no limit) for more bytes after those buffered (a line not yet whole, say); reads at
  // most one receive. Returns false when the peer has closed and sent nothing more.
  bool ReadMore();
  // One receive without waiting into the buffer. Returns false when the peer has closed.
  bool ReadNonBlocking();
  // Waits (no limit) for bytes and receives at most max of them into `into`, past the buffer,
  // which the caller has emptied first: for bulk bytes that go straight on. Returns the count,
  // 0 once the peer has closed.
  long ReceiveInto(char *into, std::size_t max);

  // A connection whose peer waits for this one's input (a proxy's client while its origin's
  // answer is read): from now on every wait of this handler for input also watches it, and ends
  // with EIdPeerLeft once that peer has reset or hung up, or has closed its side and this
  // connection then stayed silent for graceMs (see net::PeerWatch). fd -1 watches nothing.
  // Cleared by Attach.
  void WatchPeer(int fd, int graceMs) { watch_ = {fd, graceMs, false}; }
  // The watch, for a wait on this connection's socket made outside the handler.
  net::PeerWatch &Watched() { return watch_; }

  // Shuts the socket down both ways; safe from any thread while another thread uses the handler.
  void Interrupt();
  // Closes the socket. When the peer is still sending (input is unread or arriving), or may be,
  // or some of our bytes have not yet left, it first shuts down for sending and waits
  // (boundedly) until the peer has what was sent, as input arriving at a closed socket resets
  // the connection. Only the owning thread.
  void Close();
  // Resets the connection instead of closing it: the peer gets a reset, never a FIN, so it
  // cannot take what it received for complete (a request body cut short). Nothing is received
  // or sent after it; the reset leaves at Close (or when the handler goes), which then sends no
  // FIN first. Only the owning thread.
  void Abort();
  // The peer may be sending at any moment, up to the close (both directions of a tunnel): Close
  // always waits as above. Cleared by Attach.
  bool PeerMaySendAtClose = false;

  const std::shared_ptr<net::StopSignal> &Stop() const { return stop_; }

private:
  // Receives once (blocking up to timeoutMs) into the buffer; returns bytes received, 0 on EOF
  // (sets peerClosed_), -1 on time-out.
  long receive(int timeoutMs);
  // One recv() without waiting: the count, 0 at the peer's close (noted), -1 when nothing is
  // there now; a failure throws.
  long receiveNow(char *into, std::size_t size);
  void sendAll(const char *data, std::size_t size);
  void lingerBeforeClose();
  static constexpr int kLingerMs = 2000;
  void requireOpen() const;

  net::Socket socket_;
  // Received bytes not yet taken. Allocated on first use, sized to what is waiting to be read
  // (up to kBufferSize a receive), never zero-filled, and freed while empty and waiting, so a
  // connection that is idle or holds a few bytes costs little.
  class InputBuffer {
  public:
    std::size_t size() const { return end_ - begin_; }
    std::string_view view() const { return {data_.get() + begin_, size()}; }
    void consume(std::size_t n);
    // Room for at least `want` more bytes after the data; returns where they go.
    char *prepare(std::size_t want);
    std::size_t room() const { return capacity_ - end_; }
    void commit(std::size_t n) { end_ += n; }
    void clear() { begin_ = end_ = 0; }
    void release();

  private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
  };
  InputBuffer input_;
  bool peerClosed_ = false;
  bool resetAtClose_ = false; // Abort: the close sends a reset, with no FIN before it
  std::optional<std::chrono::steady_clock::time_point> lineDeadline_;
  std::size_t linesRead_ = 0, lineBytesRead_ = 0;
  std::shared_ptr<net::StopSignal> stop_;
  net::PeerWatch watch_;
};
