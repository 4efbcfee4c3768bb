#pragma once
// The two-way byte tunnel behind CONNECT and protocol upgrades: bytes pass unchanged between
// the client and the origin, in both directions at once, until both have ended. Runs on the
// client connection's thread.
#include <cstdint>

class TIdIOHandlerStack;

// A peer that vanished without a FIN or a reset (a client's machine gone, an origin behind a
// dropped route) is noticed by TCP keepalive probes after this long without traffic; a
// connection that is merely quiet stays open.
constexpr int kKeepAliveIdleSeconds = 300;

// The bytes a tunnel has passed on, each way, counted as they are sent.
struct TunnelTraffic {
  std::int64_t fromOrigin = 0; // to the client
  std::int64_t fromClient = 0; // to the origin
};

// Copies bytes between the two connections as they arrive; neither direction ever waits for
// the other. Bytes either handler has already received go first. The end of one side's
// sending is passed on to the other side as a shutdown of sending, and the other direction
// goes on until it ends too; returns then. Both sockets get TCP keepalive, so a vanished peer
// ends the tunnel while a quiet one stays open. Throws EIdStopped when the server stops, and
// EIdSocketError when a side failed or was reset (after the other side got what came before).
// The caller then closes both connections. `traffic` grows as bytes go, so it holds what passed
// also when the tunnel fails.
void Tunnel(TIdIOHandlerStack &client, TIdIOHandlerStack &origin, TunnelTraffic &traffic);
