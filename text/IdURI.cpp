#include "text/IdURI.h"

#include <algorithm>
#include <utility>

namespace {

constexpr auto npos = std::string::npos;

// Takes the text before the first `separator` out of `work`, which keeps only what follows the
// separator; without one, the whole text is taken and `work` is left empty.
std::string takeUpTo(std::string &work, char separator) {
  const std::size_t at = work.find(separator);
  std::string head;
  if (at == npos) {
    head = std::move(work);
    work.clear();
  } else {
    head = work.substr(0, at);
    work.erase(0, at + 1);
  }
  return head;
}

// Where the parameters start: the first "?", or the first "=" when there is no "?"; npos for none.
std::size_t paramsMarker(const std::string &work) {
  const std::size_t question = work.find('?');
  return question != npos ? question : work.find('=');
}

// Length of the directory part: through the last "/" before the marker, so that slashes inside
// the parameters never move into the path; through the last "/" at all when there is no marker.
std::size_t directoryLength(const std::string &work, std::size_t marker) {
  const std::size_t slash = marker == npos ? work.rfind('/') : work.rfind('/', marker);
  return slash == npos ? 0 : slash + 1;
}

// The document (without the directory) and the parameters of what follows the authority.
std::pair<std::string, std::string> splitDocument(const std::string &work, std::size_t marker,
                                                  std::size_t directory) {
  std::string params = marker == npos ? std::string() : work.substr(marker);
  std::string document = work.substr(0, marker);
  document.erase(0, directory);
  return {std::move(document), std::move(params)};
}

} // namespace

TIdURI::TIdURI(std::string_view uri) {
  if (!uri.empty())
    SetURI(uri);
}

void TIdURI::SetURI(std::string_view uri) {
  uri_.assign(uri);
  std::replace(uri_.begin(), uri_.end(), '\\', '/');
  protocol_.clear();
  host_.clear();
  port_.clear();
  path_.clear();
  document_.clear();
  params_.clear();
  bookmark_.clear();
  userName_.clear();
  password_.clear();
  ipVersion_ = TIdIPVersion::Id_IPv4;

  // Anywhere in the text: a path whose parameters hold "://" is read as an absolute URL.
  const std::size_t schemeEnd = uri_.find("://");
  if (schemeEnd != npos)
    parseAbsolute(uri_, schemeEnd);
  else
    parsePathForm(uri_);

  if (bookmark_.empty()) {
    std::string rest = std::move(params_);
    params_ = takeUpTo(rest, '#');
    bookmark_ = std::move(rest);
  }
}

void TIdURI::parseAbsolute(std::string work, std::size_t schemeEnd) {
  protocol_ = work.substr(0, schemeEnd);
  work.erase(0, schemeEnd + 3);

  // The authority ends at the first "/" only: a "?" or "#" before it stays in the host or port.
  std::string authority = takeUpTo(work, '/');

  // Up to the first "@", even when more follow.
  const std::size_t at = authority.find('@');
  if (at != npos) {
    std::string userInfo = authority.substr(0, at);
    authority.erase(0, at + 1);
    userName_ = takeUpTo(userInfo, ':');
    if (!userName_.empty())
      password_ = std::move(userInfo);
  }

  const std::size_t open = authority.find('[');
  const std::size_t close = authority.find(']');
  if (open != npos && close != npos && close > open) {
    std::string bracketed = takeUpTo(authority, ']');
    host_ = bracketed.substr(bracketed.find('[') + 1);
    // Whatever stands between "]" and the port's ":" is dropped, all of it without a ":".
    takeUpTo(authority, ':');
    ipVersion_ = TIdIPVersion::Id_IPv6;
  } else {
    host_ = takeUpTo(authority, ':');
  }
  port_ = std::move(authority);

  const std::size_t marker = paramsMarker(work);
  const std::size_t directory = directoryLength(work, marker);
  path_.assign(1, '/');
  path_.append(work, 0, directory);
  auto [document, params] = splitDocument(work, marker, directory);
  params_ = std::move(params);
  document_ = takeUpTo(document, '#');
  bookmark_ = std::move(document);
}

void TIdURI::parsePathForm(std::string work) {
  const std::size_t marker = paramsMarker(work);
  const std::size_t directory = directoryLength(work, marker);
  path_ = work.substr(0, directory);
  // A "#" stays in the document here; only the parameters give up a bookmark.
  auto [document, params] = splitDocument(work, marker, directory);
  document_ = std::move(document);
  params_ = std::move(params);
}
