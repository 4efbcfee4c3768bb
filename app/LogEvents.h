#pragma once
// How both windows hang their log handlers on the proxy: the events whose lines the log view
// shows, each calling the window's handler of the same name on the connection's thread. Before
// the proxy's first start, on the user-interface thread.
#include "app/ProxyControl.h"
#include "proxy/IdHTTPProxyServer.h"

// Window: a main window with psConnect, psDisconnect, psRefused and psRequestDone.
template <class Window> void assignLogEvents(TIdHTTPProxyServer &ps, LogView view, Window &window) {
  if (showsConnections(view)) {
    ps.OnConnect = [&window](TIdContext &context) { window.psConnect(context); };
    ps.OnDisconnect = [&window](TIdContext &context) { window.psDisconnect(context); };
  }
  if (showsRequests(view))
    ps.OnRequestDone = [&window](TIdContext &context, const TIdRequestDone &request) {
      window.psRequestDone(context, request);
    };
  // A refused client has this line only, whatever the view.
  ps.OnRefused = [&window](TIdContext &context) { window.psRefused(context); };
}
