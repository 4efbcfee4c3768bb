/*
 * Builds the proxy's own error answers as one string and writes them to a client, ignoring any
 * failure of that write.
 */
#include "proxy/HttpAnswer.h"

#include "net/IdIOHandlerStack.h"

namespace {

const char *reasonPhrase(int status) {
  switch (status) {
  case 400:
    return "Bad Request";
  case 403:
    return "Forbidden";
  case 431:
    return "Request Header Fields Too Large";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 504:
    return "Gateway Timeout";
  case 508:
    return "Loop Detected";
  // Codes without a listed phrase still get a well-formed status line.
  default:
    return "Error";
  }
}

} // namespace

std::string ErrorAnswer(int status, std::string_view reason) {
  std::string body(reason);
  body += '\n';
  // Content-Length counts the added line end: the reason "No" gives 3.
  return "HTTP/1.0 " + std::to_string(status) + ' ' + reasonPhrase(status) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void WriteErrorAnswer(TIdIOHandlerStack &client, int status, std::string_view reason) noexcept {
  // The function is noexcept, so any exception from the write must stop here.
  try {
    client.Write(ErrorAnswer(status, reason));
  } catch (...) {
  }
}
