#pragma once
// HTTP/1.x message heads on the wire, for the relay and CONNECT: reading a header block within
// limits, the status of a response, and the header block as it goes out. Used on the thread of the
// connection being served.
#include "net/IdException.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TIdCommand;
class TIdHeaderList;
class TIdIOHandlerStack;

// A head over the byte or line limit.
class EIdHeadTooLarge : public EIdException {
public:
  EIdHeadTooLarge() : EIdException("Head too large.") {}
};

// Reads header lines up to the empty line that ends the block, as CaptureLines does (one CR
// before the LF is dropped, a line beginning with ".." loses its first dot, the empty line is
// consumed and not stored), but stops with EIdHeadTooLarge, without reading further, once the
// lines with their line ends would pass maxBytes or their number maxLines.
void CaptureHead(TIdIOHandlerStack &io, std::vector<std::string> &lines, std::size_t maxBytes,
                 std::size_t maxLines);

// The header lines after the command's request line, with the request line counted against the
// 64 KiB and 1,000-line limits of a head; over them, a 431 answer (EIdHTTPProxyAnswer) without
// reading further. The request line and the empty lines before it count.
void ReadRequestHead(TIdCommand &command, TIdHeaderList &headers);

// An answer's head made plain before it goes on: a folded line (one that begins with a space
// or tab) joins the line before it with one space in place of its line break, and a CR inside a
// line becomes a space, so the next reader cannot frame it otherwise. A folded line right after
// the status line belongs to no header and is dropped.
void UnfoldHead(std::vector<std::string> &lines);

// The length of the head at the start of `bytes`, up to and with the empty line that ends it
// (lines end in LF, with or without a CR before it); npos while it is not whole.
std::size_t HeadEnd(std::string_view bytes);

// The status code of a status line such as "HTTP/1.1 304 Not Modified"; 0 when the first line
// is no status line ("HTTP/", a version, a space, three digits, then a space or nothing).
int StatusCode(const TIdHeaderList &headers);

// The lines, each ended by CR LF, and the empty line that ends the block.
std::string HeaderBlock(const TIdHeaderList &headers);

// Whether a header line (not a continuation) is named `name`, case ignored.
bool IsHeader(std::string_view line, std::string_view name);

// The name of a header line (not a continuation): the text before its colon, as it stands.
std::string_view HeaderName(std::string_view line);

// Whether bytes from an origin hold nothing but interim answers (100 Continue, 102, 103), the
// last possibly incomplete: false once a final answer has begun (any other status line, 101
// included, or bytes that are no status line).
bool OnlyInterimHeads(std::string_view bytes);
