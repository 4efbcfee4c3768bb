#pragma once
// The two-way byte tunnel behind CONNECT: bytes pass unchanged between the client and the
// origin, in both directions at once, until it ends. Runs on the client connection's thread.
class TIdIOHandlerStack;

// Copies bytes between the two connections as they arrive, until one side closes (what it sent
// before closing is delivered first) or fails. Bytes the client sent together with its request
// go first. Throws EIdStopped when the server stops, EIdSocketError on a failing socket.
void Tunnel(TIdIOHandlerStack &client, TIdIOHandlerStack &origin);
