#pragma once
// How both windows hang their log handlers on the proxy: the events whose lines the log view
// shows, each calling the window's handler of the same name on the connection's thread, and
// the status line's figures, fed from every event whatever the view. Before the proxy's first
// start, on the user-interface thread.
#include "app/ProxyControl.h"
#include "app/ProxyStats.h"
#include "proxy/IdHTTPProxyServer.h"

// Window: a main window with psConnect, psDisconnect, psRefused and psRequestDone. `stats`,
// when given, must outlive the proxy's connection threads.
template <class Window>
void assignLogEvents(TIdHTTPProxyServer &ps, LogView view, Window &window,
                     ProxyStats *stats = nullptr) {
  const bool connections = showsConnections(view);
  const bool requests = showsRequests(view);
  if (connections || stats) {
    ps.OnConnect = [&window, stats, connections](TIdContext &context) {
      if (stats)
        stats->clientConnected();
      if (connections)
        window.psConnect(context);
    };
    ps.OnDisconnect = [&window, stats, connections](TIdContext &context) {
      if (stats)
        stats->clientDisconnected();
      if (connections)
        window.psDisconnect(context);
    };
  }
  if (requests || stats)
    ps.OnRequestDone = [&window, stats, requests](TIdContext &context,
                                                  const TIdRequestDone &request) {
      if (stats)
        stats->requestDone(request);
      if (requests)
        window.psRequestDone(context, request);
    };
  // A refused client has this line only, whatever the view.
  ps.OnRefused = [&window](TIdContext &context) { window.psRefused(context); };
}
