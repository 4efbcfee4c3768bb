#pragma once
// How a second start of the window reaches the first, on Linux: the first instance (the one that
// holds the single-instance lock) listens on a Unix socket in the user's runtime folder
// ($XDG_RUNTIME_DIR/calvoran.sock, else /tmp/calvoran-<uid>.sock), and every connection to it
// rings: its window comes forward. A later start rings and ends. Nothing is read from a
// connection, so whoever connects can do no more than bring the window forward. User-interface
// thread only.
#include "net/Socket.h"

#include <QObject>

#include <functional>
#include <string>

class QSocketNotifier;

class InstanceBell : public QObject {
  Q_OBJECT
public:
  // Listens for later starts; `ring` runs for each, on the user-interface thread. Where the
  // socket cannot be made, it listens for none (a later start then only ends).
  explicit InstanceBell(std::function<void()> ring, QObject *parent = nullptr);
  // Stops listening and removes the socket's name.
  ~InstanceBell() override;
  InstanceBell(const InstanceBell &) = delete;
  InstanceBell &operator=(const InstanceBell &) = delete;

  bool listening() const { return listener_.valid(); }

  // From a later start: rings the first instance; false when none answered.
  static bool Ring();

private:
  void answer();

  std::function<void()> ring_;
  net::Socket listener_;
  std::string path_;
  QSocketNotifier *notifier_ = nullptr;
};
