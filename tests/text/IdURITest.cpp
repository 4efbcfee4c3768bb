#include "text/IdURI.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UriCase {
  const char *input;
  const char *protocol;
  const char *host;
  const char *port;
  const char *path;
  const char *document;
  const char *params;
  const char *bookmark;
  TIdIPVersion ipVersion = TIdIPVersion::Id_IPv4;
  const char *userName = "";
  const char *password = "";
};

constexpr auto v6 = TIdIPVersion::Id_IPv6;

void expectParts(const TIdURI &uri, const UriCase &c) {
  EXPECT_EQ(uri.Protocol(), c.protocol);
  EXPECT_EQ(uri.Host(), c.host);
  EXPECT_EQ(uri.Port(), c.port);
  EXPECT_EQ(uri.Path(), c.path);
  EXPECT_EQ(uri.Document(), c.document);
  EXPECT_EQ(uri.Params(), c.params);
  EXPECT_EQ(uri.Bookmark(), c.bookmark);
  EXPECT_EQ(uri.IPVersion(), c.ipVersion);
  EXPECT_EQ(uri.UserName(), c.userName);
  EXPECT_EQ(uri.Password(), c.password);
}

void runTable(const std::vector<UriCase> &cases) {
  for (const UriCase &c : cases) {
    SCOPED_TRACE(std::string("input: ") + c.input);
    expectParts(TIdURI(c.input), c);
  }
}

TEST(IdURI, SplitsRequestTargets) {
  runTable({
      // input, Protocol, Host, Port, Path, Document, Params, Bookmark
      {"http://origin:8080/dir/page.html?x=1#frag", "http", "origin", "8080", "/dir/", "page.html",
       "?x=1", "frag"},
      {"http://origin", "http", "origin", "", "/", "", "", ""},
      {"http://origin/", "http", "origin", "", "/", "", "", ""},
      {"http://origin/dir/sub/", "http", "origin", "", "/dir/sub/", "", "", ""},
      {"http://origin:8080", "http", "origin", "8080", "/", "", "", ""},
      {"http://origin/cgi?u=/a/b", "http", "origin", "", "/", "cgi", "?u=/a/b", ""},
      {"http://origin/dir/a=b", "http", "origin", "", "/dir/", "a", "=b", ""},
      {"http://origin/a.html#top", "http", "origin", "", "/", "a.html", "", "top"},
      {"http://origin/a\\b\\c.html", "http", "origin", "", "/a/b/", "c.html", "", ""},
      {"HTTP://Origin/Dir/", "HTTP", "Origin", "", "/Dir/", "", "", ""},
      {"http://[::1]:8080/x", "http", "::1", "8080", "/", "x", "", "", v6},
      {"http://[fe80::1]/", "http", "fe80::1", "", "/", "", "", "", v6},
      {"http://origin:abc/", "http", "origin", "abc", "/", "", "", ""},
      {"http://origin?x=1", "http", "origin?x=1", "", "/", "", "", ""},
      {"/relative/path", "", "", "", "/relative/", "path", "", ""},
      {"/index.html", "", "", "", "/", "index.html", "", ""},
      {"/a/b.html#x", "", "", "", "/a/", "b.html#x", "", ""},
      {"/a/b.html?q=1#x", "", "", "", "/a/", "b.html", "?q=1", "x"},
      {"origin:443", "", "", "", "", "origin:443", "", ""},
      {"*", "", "", "", "", "*", "", ""},
      {"/redirect?to=http://x", "/redirect?to=http", "x", "", "/", "", "", ""},
      {"", "", "", "", "", "", "", ""},
  });
}

TEST(IdURI, SplitsUserInformationAndOddAuthorities) {
  runTable({
      {"http://user:secret@origin:81/a",
       "http",
       "origin",
       "81",
       "/",
       "a",
       "",
       "",
       {},
       "user",
       "secret"},
      {"http://user@origin/", "http", "origin", "", "/", "", "", "", {}, "user", ""},
      // A password without a name is dropped.
      {"http://:secret@origin/", "http", "origin", "", "/", "", "", "", {}, "", ""},
      // Only the first "@" ends the user information; a second ":" stays in the password.
      {"http://a:b:c@d@origin/", "http", "d@origin", "", "/", "", "", "", {}, "a", "b:c"},
      {"http://u:p@[::1]:8080/x", "http", "::1", "8080", "/", "x", "", "", v6, "u", "p"},
      // Between "]" and the next ":" everything is dropped, all of it without a ":".
      {"http://[::1]abc/", "http", "::1", "", "/", "", "", "", v6},
      {"http://[::1]abc:99/", "http", "::1", "99", "/", "", "", "", v6},
      // A "]" before the "[" is not the bracketed form.
      {"http://]x[:1/", "http", "]x[", "1", "/", "", "", ""},
      // In the absolute form the document's "#" wins; the parameters then keep theirs whole.
      {"http://origin/a#b?q#d", "http", "origin", "", "/", "a", "?q#d", "b"},
      // An empty bookmark in the document leaves the parameters to give up theirs.
      {"http://origin/a#?x#y", "http", "origin", "", "/", "a", "?x", "y"},
      {"http://origin/d/p?q=1&r=/s/t#top", "http", "origin", "", "/d/", "p", "?q=1&r=/s/t", "top"},
      // "=" marks the parameters only when there is no "?".
      {"http://origin/a=b?c=d", "http", "origin", "", "/", "a=b", "?c=d", ""},
      {"http://origin#top/x", "http", "origin#top", "", "/", "x", "", ""},
      {"ftp://origin/dir/", "ftp", "origin", "", "/dir/", "", "", ""},
  });
}

TEST(IdURI, TurnsEveryBackslashIntoASlash) {
  const TIdURI uri("http:\\\\origin\\a\\b.html?x=\\y");
  EXPECT_EQ(uri.URI(), "http://origin/a/b.html?x=/y");
  expectParts(uri, {"", "http", "origin", "", "/a/", "b.html", "?x=/y", ""});
}

TEST(IdURI, ReassigningStartsFromClearedParts) {
  TIdURI uri("http://u:p@[::1]:81/d/x.html?q=1#frag");
  ASSERT_EQ(uri.IPVersion(), TIdIPVersion::Id_IPv6);

  uri.SetURI("/a/b#c");
  EXPECT_EQ(uri.URI(), "/a/b#c");
  expectParts(uri, {"", "", "", "", "/a/", "b#c", "", ""});

  uri.SetURI("http://origin/x#frag");
  uri.SetURI("");
  EXPECT_EQ(uri.URI(), "");
  expectParts(uri, {"", "", "", "", "", "", "", ""});
}

} // namespace
