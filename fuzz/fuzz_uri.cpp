// Parses every input as a request target and checks what holds for any text. The input is also
// split at its first NUL byte: the first half is parsed, then the second is assigned over it and
// must give exactly what a fresh parse of it gives.
#include "text/IdGlobal.h"
#include "text/IdURI.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

bool endsWith(std::string_view text, char c) { return !text.empty() && text.back() == c; }

bool sameParts(const TIdURI &a, const TIdURI &b) {
  return a.URI() == b.URI() && a.Protocol() == b.Protocol() && a.Host() == b.Host() &&
         a.Port() == b.Port() && a.Path() == b.Path() && a.Document() == b.Document() &&
         a.Params() == b.Params() && a.Bookmark() == b.Bookmark() && a.UserName() == b.UserName() &&
         a.Password() == b.Password() && a.IPVersion() == b.IPVersion();
}

void checkParse(std::string_view input) {
  const TIdURI uri(input);

  std::string converted(input);
  std::replace(converted.begin(), converted.end(), '\\', '/');
  check(uri.URI() == converted, "URI is the text with backslashes turned into slashes");
  check(uri.Password().empty() || !uri.UserName().empty(), "no password without a name");
  check(uri.Params().empty() || uri.Params()[0] == '?' || uri.Params()[0] == '=',
        "parameters begin with their marker");
  check(uri.Path().find('?') == std::string::npos, "no question mark in the path");
  check(uri.Path().find('=') == std::string::npos ||
            (!uri.Params().empty() && uri.Params()[0] == '?'),
        "an equals sign in the path only before a question mark");
  check(uri.Document().find('/') == std::string::npos, "no slash in the document");

  // What the relay does with the port; any text must convert or fall back.
  (void)StrToIntTrimmed(uri.Port(), 80);

  const std::string target = uri.Path() + uri.Document() + uri.Params();
  const std::size_t scheme = converted.find("://");
  if (scheme == std::string::npos) {
    check(uri.Protocol().empty() && uri.Host().empty() && uri.Port().empty() &&
              uri.UserName().empty() && uri.IPVersion() == TIdIPVersion::Id_IPv4,
          "the path form has no authority");
    check(uri.Path().empty() || endsWith(uri.Path(), '/'), "a path-form path ends with a slash");
    const bool splitAtHash = converted == target + "#" + uri.Bookmark();
    check(converted == target || splitAtHash, "the path form loses nothing but the bookmark's #");
    check(uri.Bookmark().empty() || splitAtHash, "the path form's bookmark ends the text");
    return;
  }

  check(uri.Protocol() == converted.substr(0, scheme), "the protocol is the text before ://");
  check(!uri.Path().empty() && uri.Path()[0] == '/' && endsWith(uri.Path(), '/'),
        "an absolute path begins and ends with a slash");
  check(uri.Host().find('/') == std::string::npos && uri.Port().find('/') == std::string::npos,
        "the authority ends at the first slash");

  const std::string afterScheme = converted.substr(scheme + 3);
  const std::size_t slash = afterScheme.find('/');
  const std::string authority = afterScheme.substr(0, slash);
  const std::string rest = "/" + (slash == std::string::npos ? "" : afterScheme.substr(slash + 1));
  if (authority.find_first_of("@[") == std::string::npos) {
    const std::string rebuilt =
        uri.Host() + (authority.find(':') == std::string::npos ? "" : ":" + uri.Port());
    check(rebuilt == authority, "a plain authority is the host and the port");
  }

  // The target is everything after the authority less the bookmark and its "#": the bookmark
  // stood either right after the document or at the end of the parameters. One exception: a
  // document ending in an empty "#" gives no bookmark, so the parameters then give theirs up
  // too, and that "#" goes with it.
  const std::string bookmark = "#" + uri.Bookmark();
  const bool inDocument = rest == uri.Path() + uri.Document() + bookmark + uri.Params();
  const bool atEnd = rest == target + bookmark;
  const bool emptyDocumentHash =
      rest == uri.Path() + uri.Document() + "#" + uri.Params() + bookmark;
  check(rest == target || inDocument || atEnd || emptyDocumentHash,
        "path, document and parameters are what follows the authority less the bookmark");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  checkParse(input);

  const std::size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    TIdURI reused(input.substr(0, nul));
    reused.SetURI(input.substr(nul + 1));
    check(sameParts(reused, TIdURI(input.substr(nul + 1))),
          "re-assigning starts from cleared parts");
  }
  return 0;
}
