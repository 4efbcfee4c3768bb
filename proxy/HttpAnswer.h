#pragma once
// The proxy's own answers, for requests it cannot relay: an HTTP/1.0 status line, a few header
// lines and a one-line plain-text body that names the reason; the connection is closed after.
#include "net/IdException.h"

#include <string>
#include <string_view>

class TIdIOHandlerStack;

// A request that the proxy answers itself with Status; the message is the body's text.
class EIdHTTPProxyAnswer : public EIdException {
public:
  EIdHTTPProxyAnswer(int status, const std::string &reason)
      : EIdException(reason), Status(status) {}
  int Status;
};

// The whole answer: status line, Content-Type, Content-Length, Connection: close, the empty
// line and the reason followed by a line end.
std::string ErrorAnswer(int status, std::string_view reason);
// Writes the answer in one send. A client that has gone already is no failure here: its
// connection is closed next either way. Any thread, for the connection it serves.
void WriteErrorAnswer(TIdIOHandlerStack &client, int status, std::string_view reason) noexcept;
