#pragma once
// What HTTP/1.x says about a relayed message, as pure functions over its request line and header
// lists: which URLs are relayed and where to, how each body is framed, which lines are for this
// hop only, and how the request and answer heads are rewritten for the next hop. Failures throw
// EIdHTTPProxyAnswer with the status and text the client gets. Any thread.
#include <cstdint>
#include <string>
#include <vector>

class TIdHeaderList;
class TIdParamList;

// Where a relayed request goes.
struct RelayTarget {
  std::string host;
  int port = 80;
  std::string path; // path, document and parameters: what the origin is asked for
};

// The target of an absolute http:// (or ws://) URL; 400 for any other text or scheme, an empty
// host or a port that is no port. The user name and password, and the fragment, are dropped.
RelayTarget ParseTarget(std::string url);

// Whether the request line's version is HTTP/1.1 or later; none (a bare request) is older.
bool Http11Version(const TIdParamList &params);

// How a message's body is framed.
struct BodyFraming {
  enum class Kind { None, Counted, Chunked, ToClose } kind = Kind::None;
  std::int64_t length = 0;
};

// The request body's framing, every header line checked on the way, since bodies are framed by
// these lines and the next reader would read a malformed one differently: 400 for a folded line,
// a CR inside a line, white space before a colon, two Host lines, a Content-Length that is no
// plain count or two that differ, both framings at once, or a coding other than chunked last.
BodyFraming RequestFraming(const TIdHeaderList &request);

// How the answer's body ends: not at all (HEAD, 1xx, 204, 304), by its chunked framing (which
// wins over a Content-Length), by its length, or at the origin's close.
BodyFraming AnswerFraming(const std::string &method, int status, const TIdHeaderList &response);

// The names a message's Connection lines list, as given (compared ignoring case).
std::vector<std::string> ConnectionOptions(const TIdHeaderList &headers);

// Whether a message's Connection lines ask for the close.
bool AsksForClose(const TIdHeaderList &headers);

// The request as the origin gets it: the rebuilt request line (in absolute form for a parent
// proxy), the client's header lines but those for this hop, the Host line, the proxy's `added`
// lines, and "Connection: close" when `close` (with the upgrade, when one is asked for). The
// Host line names the URL's authority: a client's line that names another host would have the
// origin (or a parent) serve a site other than the one the URL and the route named, so it stays
// only when it names the same one. HTTP/1.1 requires one; an HTTP/1.0 request without one goes
// without.
std::string RequestHead(const std::string &method, const RelayTarget &target,
                        const TIdHeaderList &request, bool http11, bool upgrade, bool absolute,
                        const std::string &added, bool close);

// The answer's head as the client gets it, from lines already unfolded: the origin's Connection
// and Keep-Alive lines are for its hop only and go; "Connection: close" ends the head when the
// proxy closes the client's connection after this answer. A 101 keeps its lines as they are: the
// upgrade needs them.
std::string AnswerHead(const TIdHeaderList &response, int status, bool close);
