#pragma once
// Where an HTTP/1.x message body ends: the length a "Content-Length" line gives, and a checker
// that follows a chunked body as its bytes pass, so a relay can forward it unchanged and still
// know where it ends and whether it is well formed. Pure code: any thread may use it; a scanner
// belongs to the one body it follows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The most a request line and header block (or a response head) may hold, and how many lines.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxHeadLines = 1000;

// A plain decimal count: digits only, blanks (codes 0 to 32) around them trimmed, at most
// 2^63 - 1. Signs, hexadecimal, empty text, lists and values beyond 63 bits give nothing.
std::optional<std::int64_t> ParseContentLength(std::string_view text);

// The port of a URL or a CONNECT target: empty text gives defaultPort; otherwise decimal digits
// only (no blanks, signs or hexadecimal) with a value from 1 to 65535. Anything else gives
// nothing.
std::optional<int> ParsePort(std::string_view text, int defaultPort);

// Follows "Transfer-Encoding: chunked" framing: chunk-size lines (hexadecimal, optional
// extensions), the chunk data each followed by CR LF, the last chunk (size 0), the trailer lines
// and the empty line that ends the body. Every line must end in CR LF; a bare LF, a control
// character, a size over 63 bits, an over-long size line or trailer section makes it Malformed.
class TIdChunkedScanner {
public:
  static constexpr std::size_t kMaxSizeLine = 4096;

  // Takes bytes that follow those already scanned; returns how many of them belong to the body.
  // All of them while the body goes on; fewer once it is complete (the rest come after it);
  // where it finds a fault, the bytes before the fault (and Malformed() is then true).
  std::size_t Scan(std::string_view bytes);

  bool Done() const { return state_ == State::Done; }
  bool Malformed() const { return state_ == State::Malformed; }
  // What was wrong, for a Malformed body ("invalid chunk size" and the like).
  const std::string &Error() const { return error_; }
  // Chunk data bytes that come next and need no look: the caller may move them without Scan,
  // then report them with SkipData.
  std::uint64_t DataAhead() const { return state_ == State::Data ? remaining_ : 0; }
  void SkipData(std::uint64_t count);

private:
  enum class State {
    SizeDigits, // the chunk size, at least one hexadecimal digit
    SizeRest,   // blanks and extensions up to the CR
    SizeLF,     // the LF after that CR
    Data,       // remaining_ bytes of chunk data
    DataCR,     // the CR LF after the data
    DataLF,
    TrailerStart, // a trailer line, or the CR of the empty line that ends the body
    TrailerLine,
    TrailerLF,
    FinalLF,
    Done,
    Malformed,
  };
  bool fail(const char *why);

  State state_ = State::SizeDigits;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
  std::size_t lineLength_ = 0;
  std::size_t digits_ = 0;
  std::size_t trailerBytes_ = 0;
  bool sawColon_ = false;
  std::string error_;
};
