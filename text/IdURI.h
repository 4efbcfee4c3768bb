#pragma once
// Splits one request target into its parts; it only parses: nothing is joined back, decoded,
// validated or case-folded, and every text (the empty one included) yields some parts. Text is
// bytes. Owns its texts only. Not thread safe: one instance belongs to the thread that made it.
#include <string>
#include <string_view>

enum class TIdIPVersion { Id_IPv4, Id_IPv6 };

class TIdURI {
public:
  // A non-empty text is parsed at once, as by SetURI; the empty one leaves every part empty.
  explicit TIdURI(std::string_view uri = {});

  // Stores the text with every "\" turned into "/", clears every part and parses it again, so
  // nothing of an earlier text survives.
  void SetURI(std::string_view uri);
  const std::string &URI() const { return uri_; }

  // Text before the first "://", wherever that stands; empty when there is none.
  const std::string &Protocol() const { return protocol_; }
  // Without brackets for the bracketed IPv6 form. Empty in the path form (no "://").
  const std::string &Host() const { return host_; }
  // What follows the host in the authority, as written; not validated.
  const std::string &Port() const { return port_; }
  // With "://" it begins and ends with "/" (at least "/"); without, it is the text up to and
  // including the last "/" before the parameters, possibly empty.
  const std::string &Path() const { return path_; }
  const std::string &Document() const { return document_; }
  // Begins with its marker, "?" or (when there is no "?") "=".
  const std::string &Params() const { return params_; }
  // Without its "#".
  const std::string &Bookmark() const { return bookmark_; }
  const std::string &UserName() const { return userName_; }
  // Empty whenever UserName is: a password alone is dropped.
  const std::string &Password() const { return password_; }
  TIdIPVersion IPVersion() const { return ipVersion_; }

private:
  void parseAbsolute(std::string work, std::size_t schemeEnd);
  void parsePathForm(std::string work);

  std::string uri_;
  std::string protocol_;
  std::string host_;
  std::string port_;
  std::string path_;
  std::string document_;
  std::string params_;
  std::string bookmark_;
  std::string userName_;
  std::string password_;
  TIdIPVersion ipVersion_ = TIdIPVersion::Id_IPv4;
};
