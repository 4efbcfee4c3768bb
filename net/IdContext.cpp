/*
 * Builds a server's per-connection record by moving the accepted socket and peer address into its
 * connection.
 */
#include "net/IdContext.h"

// The peer pointer defaults to null and goes to the connection as given.
TIdContext::TIdContext(net::Socket socket, const sockaddr_storage *peer)
    : connection_(std::move(socket), peer) {}
