#include "proxy/MessageRules.h"

#include "cmdserver/IdCommandHandlers.h"

#include "net/Socket.h"
#include "proxy/HttpAnswer.h"
#include "proxy/HttpMessage.h"
#include "text/IdGlobal.h"
#include "text/IdHTTPFraming.h"
#include "text/IdHeaderList.h"
#include "text/IdURI.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace {

// A scheme and "://" at the very start; only then is the text an absolute URL. (An origin-form
// target such as "/a://b" is no URL to relay to: read as one, a proxy loops through itself.)
bool isAbsoluteURL(std::string_view url) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !alpha(url[0]))
    return false;
  std::size_t i = 1;
  while (i < url.size() && (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  return url.substr(i).starts_with("://");
}

} // namespace

RelayTarget ParseTarget(std::string url) {
  if (!isAbsoluteURL(url))
    throw EIdHTTPProxyAnswer(
        400, "Calvoran needs an absolute URL such as http://host/path in the request line.");
  // Only http goes on as it came (ws is http asking for an upgrade). An https URL relayed
  // as http would carry its cookies in clear text; clients reach https origins through CONNECT.
  const std::string scheme = LowerCase(std::string_view(url).substr(0, url.find("://")));
  if (scheme != "http" && scheme != "ws")
    throw EIdHTTPProxyAnswer(400, "Calvoran relays http:// URLs only, not " + scheme +
                                      "://; encrypted sites are reached through CONNECT.");
  // "http://host:8080?q=1" has a query and no path: the port ends where the query (or the
  // fragment) begins, and the origin is asked for "/?q=1".
  const std::size_t authority = url.find("://") + 3;
  std::string query;
  if (auto end = url.find_first_of("/\\?#", authority); end != std::string::npos) {
    if (url[end] == '?' || url[end] == '#')
      url.insert(end, 1, '/');
    // The query goes on as it came: backslashes become slashes in the path only, as browsers
    // do, and a query may hold them ("?path=C:\Users").
    if (auto q = url.find('?', end); q != std::string::npos) {
      query = url.substr(q, url.find('#', q) - q);
      url.erase(q);
    }
  }
  TIdURI uri(url);
  RelayTarget target;
  target.host = uri.Host();
  if (target.host.empty())
    throw EIdHTTPProxyAnswer(
        400, "Calvoran needs an absolute URL such as http://host/path in the request line.");
  std::optional<int> port = ParsePort(uri.Port(), 80);
  if (!port)
    throw EIdHTTPProxyAnswer(400, "Calvoran cannot connect to port " + uri.Port() + ".");
  target.port = *port;
  target.path = uri.Path() + uri.Document() + uri.Params() + query;
  return target;
}

bool Http11Version(const TIdParamList &params) {
  if (params.Count() < 2)
    return false;
  const std::string &v = params[1];
  return v.size() == 8 && v.starts_with("HTTP/") && v[6] == '.' && v[5] >= '1' && v[5] <= '9' &&
         v[7] >= '0' && v[7] <= '9' && (v[5] > '1' || v[7] >= '1');
}

namespace {

// Whether a Transfer-Encoding value ends in chunked: the last coding decides how a body ends,
// and only chunked says where.
bool chunkedLast(std::string_view codings) {
  auto comma = codings.rfind(',');
  return EqualsIgnoringCase(
      TrimBlanks(comma == std::string_view::npos ? codings : codings.substr(comma + 1)), "chunked");
}

} // namespace

BodyFraming RequestFraming(const TIdHeaderList &request) {
  BodyFraming framing;
  std::optional<std::int64_t> length;
  bool transferEncoding = false, chunked = false;
  bool host = false;
  for (std::size_t i = 0; i < request.Count(); ++i) {
    const std::string &line = request[i];
    // A folded line is read as part of the line before by some servers and as a line of its own
    // by others; a CR inside a line, as a line end by some: either way, what one reader frames
    // is not what the next does.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
      throw EIdHTTPProxyAnswer(400, "Calvoran does not take folded header lines (a line that "
                                    "begins with a space or tab).");
    if (line.find('\r') != std::string::npos)
      throw EIdHTTPProxyAnswer(400, "Calvoran got a header line with a CR inside it.");
    if (line.empty())
      continue;
    std::string_view name = HeaderName(line);
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
      throw EIdHTTPProxyAnswer(400, "Calvoran cannot use the header line \"" + line +
                                        "\": white space stands before its colon.");
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      transferEncoding = true;
      chunked = chunkedLast(request.ValueAt(static_cast<int>(i)));
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
      std::string value = request.ValueAt(static_cast<int>(i));
      std::optional<std::int64_t> parsed = ParseContentLength(value);
      if (!parsed)
        throw EIdHTTPProxyAnswer(400, "Calvoran cannot use the Content-Length \"" + value + "\".");
      if (length && *length != *parsed)
        throw EIdHTTPProxyAnswer(400, "Calvoran got two different Content-Length values.");
      length = parsed;
    } else if (EqualsIgnoringCase(name, "Host")) {
      if (host)
        throw EIdHTTPProxyAnswer(400, "Calvoran got two Host lines.");
      host = true;
    }
  }
  // Both at once is how requests are smuggled past one reader and not the next: refused.
  if (transferEncoding && length)
    throw EIdHTTPProxyAnswer(
        400, "Calvoran got both Transfer-Encoding and Content-Length on a request.");
  if (transferEncoding && !chunked)
    throw EIdHTTPProxyAnswer(400, "Calvoran relays request bodies that are chunked last.");
  if (chunked)
    framing.kind = BodyFraming::Kind::Chunked;
  else if (length && *length > 0)
    framing = {BodyFraming::Kind::Counted, *length};
  return framing;
}

BodyFraming AnswerFraming(const std::string &method, int status, const TIdHeaderList &response) {
  if (method == "HEAD" || status < 200 || status == 204 || status == 304)
    return {};
  bool transferEncoding = false, chunked = false;
  for (std::size_t i = 0; i < response.Count(); ++i)
    if (IsHeader(response[i], "Transfer-Encoding")) {
      transferEncoding = true;
      chunked = chunkedLast(response.ValueAt(static_cast<int>(i)));
    }
  if (transferEncoding)
    return {chunked ? BodyFraming::Kind::Chunked : BodyFraming::Kind::ToClose, 0};
  // A length that is no plain number counts as missing: the body ends when the origin closes.
  if (auto length = ParseContentLength(response.ValueOf("Content-Length")))
    return {BodyFraming::Kind::Counted, *length};
  return {BodyFraming::Kind::ToClose, 0};
}

std::vector<std::string> ConnectionOptions(const TIdHeaderList &headers) {
  std::vector<std::string> options;
  for (std::size_t i = 0; i < headers.Count(); ++i) {
    if (!IsHeader(headers[i], "Connection"))
      continue;
    std::string value = headers.ValueAt(static_cast<int>(i));
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = std::min(rest.find(','), rest.size());
      if (std::string_view name = TrimBlanks(rest.substr(0, comma)); !name.empty())
        options.emplace_back(name);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  return options;
}

namespace {

// Lines for this hop only, which the request loses on its way: the proxy's own, Connection,
// Keep-Alive and whatever Connection names. The lines that frame the body or name the host are
// never taken away by a Connection line (that would let a client make the origin read a body
// as a request); an upgrade keeps its Upgrade line.
bool hopByHop(std::string_view name, const std::vector<std::string> &options, bool upgrade) {
  for (const char *own : {"Proxy-Authorization", "Proxy-Connection", "Connection", "Keep-Alive"})
    if (EqualsIgnoringCase(name, own))
      return true;
  for (const char *kept : {"Content-Length", "Transfer-Encoding", "Host"})
    if (EqualsIgnoringCase(name, kept))
      return false;
  if (upgrade && EqualsIgnoringCase(name, "Upgrade"))
    return false;
  return std::any_of(options.begin(), options.end(),
                     [&](const std::string &option) { return EqualsIgnoringCase(name, option); });
}

} // namespace

namespace {

// Whether a Host value names `authority` (the URL's, without the default port), case ignored;
// ":80" may be said or not.
bool sameAuthority(std::string_view host, const std::string &authority, int port) {
  host = TrimBlanks(host);
  if (EqualsIgnoringCase(host, authority))
    return true;
  return port == 80 && host.ends_with(":80") &&
         EqualsIgnoringCase(host.substr(0, host.size() - 3), authority);
}

} // namespace

std::string RequestHead(const std::string &method, const RelayTarget &target,
                        const TIdHeaderList &request, bool http11, bool upgrade, bool absolute,
                        const std::string &added, bool close) {
  std::string authority = net::endpointText(target.host, target.port);
  if (target.port == 80)
    authority.erase(authority.rfind(':')); // the default port goes unsaid
  std::string out = method + ' ' + (absolute ? "http://" + authority : std::string()) +
                    target.path + (http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  const std::vector<std::string> options = ConnectionOptions(request);
  bool haveHost = false;
  for (std::size_t i = 0; i < request.Count(); ++i) {
    const std::string &line = request[i];
    if (IsHeader(line, "Host")) {
      haveHost = true;
      if (!sameAuthority(request.ValueAt(static_cast<int>(i)), authority, target.port)) {
        out += "Host: " + authority + "\r\n";
        continue;
      }
    }
    if (!hopByHop(TrimBlanks(HeaderName(line)), options, upgrade))
      out.append(line).append("\r\n");
  }
  if (http11 && !haveHost)
    out += "Host: " + authority + "\r\n";
  out += added;
  if (close)
    out += upgrade ? "Connection: Upgrade, close\r\n" : "Connection: close\r\n";
  else if (upgrade)
    out += "Connection: Upgrade\r\n";
  out += "\r\n";
  return out;
}

std::string AnswerHead(const TIdHeaderList &response, int status, bool close) {
  if (status == 101)
    return HeaderBlock(response);
  std::string out;
  for (std::size_t i = 0; i < response.Count(); ++i) {
    const std::string &line = response[i];
    if (i == 0 || !(IsHeader(line, "Connection") || IsHeader(line, "Keep-Alive")))
      out.append(line).append("\r\n");
  }
  out += close ? "Connection: close\r\n\r\n" : "\r\n";
  return out;
}

bool AsksForClose(const TIdHeaderList &headers) {
  const std::vector<std::string> options = ConnectionOptions(headers);
  return std::any_of(options.begin(), options.end(),
                     [](const std::string &option) { return EqualsIgnoringCase(option, "close"); });
}
