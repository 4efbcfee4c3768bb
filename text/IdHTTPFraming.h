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

// Whether a URL's or a CONNECT target's host is one the proxy may connect to or pass on: a name
// of letters, digits, "-", "." and "_", or an IPv6 address (hexadecimal digits, ":" and ".",
// without its brackets), of at most 253 bytes. A NUL, a control byte, a space, a "%" or any
// byte beyond ASCII is none: a host that reads as one name to a rule and stops at a NUL for the
// connect could pass the rule and reach another.
bool IsHostText(std::string_view host);

// Follows "Transfer-Encoding: chunked" framing: chunk-size lines (hexadecimal digits, then
// the line end or, after optional blanks, ";" and extensions), the chunk data each followed by CR
// LF, the last chunk (size 0), the trailer lines and the empty line that ends the body. Every line
// must end in CR LF; a bare LF, a control character, a size over 63 bits, an over-long size line or
// trailer section makes it Malformed.
class TIdChunkedScanner {
public:
  static constexpr std::size_t kMaxSizeLine = 4096;

  // Takes bytes that follow those already counted; returns how many of them belong to the body.
  // All of them while the body goes on, except a chunk-size line the bytes end inside: it counts
  // only once it is whole and checked, so the caller keeps its bytes and gives them again, with
  // more, next time. Fewer once the body is complete (the rest come after it); where it finds a
  // fault, the bytes before it, and before the whole size line it is in (Malformed() is then
  // true).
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
    SizeBlanks, // blanks after the size, before a ";" or the CR
    SizeRest,   // extensions up to the CR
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
  // The byte after a size's last digit.
  bool afterSize(char c);

  State state_ = State::SizeDigits;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
  std::size_t lineLength_ = 0;
  std::size_t digits_ = 0;
  std::size_t trailerBytes_ = 0;
  bool sawColon_ = false;
  std::string error_;
};
