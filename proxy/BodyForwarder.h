#pragma once
// Moves a request body from the client to the origin as it arrives, counted or chunked, while
// the origin is watched for an early answer. Runs on the thread of the connection being served.
//
// Each returns true once the whole body has gone; false when the origin stopped taking it first:
// it failed, or it has answered already (its answer is read next). A client that fails, leaves,
// or is silent for its LineIdleTimeout before the body is complete has the origin connection
// reset, so no origin takes a body cut short for a whole one; so does a malformed chunk (400,
// as EIdHTTPProxyAnswer). An origin that takes nothing for SendIdleTimeout gets a reset too, and
// the client a 504. `sent` grows by the bytes the origin took. Bytes the client sent after the
// body stay in its buffer: they are its next request.
#include <cstdint>

class TIdIOHandlerStack;

bool ForwardCountedBody(TIdIOHandlerStack &client, TIdIOHandlerStack &origin, std::int64_t length,
                        std::int64_t &sent);
bool ForwardChunkedBody(TIdIOHandlerStack &client, TIdIOHandlerStack &origin, std::int64_t &sent);
