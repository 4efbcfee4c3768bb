#include "net/IdContext.h"

TIdContext::TIdContext(net::Socket socket) : connection_(std::move(socket)) {}
