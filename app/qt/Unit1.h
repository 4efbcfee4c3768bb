#pragma once
// The main window: the log, the port field with Save, the clear and About buttons, and the
// proxy `ps` that it owns, configures, starts (while it is being created) and stops (as it
// closes). User-interface thread only, except PostLogLine, psConnect, psDisconnect and
// psRefused, which the proxy's connection threads call.
#include "app/LogQueue.h"
#include "app/ProxyControl.h"
#include "proxy/IdHTTPProxyServer.h"

#include <QElapsedTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class LinkLabel;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class Settings;
class TfAbout;

class TfMain : public QWidget {
  Q_OBJECT
public:
  // Builds the window, applies the proxy's stored configuration and runs FormCreate, so the
  // proxy is started (or the log says why not) before the window is shown. `portText`, when
  // given, replaces the stored port's text in the port field before the start-up Save;
  // `allowText` replaces the stored allowed-client list (and is stored when it is accepted), and
  // `route` the stored parent proxy. A malformed list or URL is logged and nothing is stored or
  // started.
  explicit TfMain(std::unique_ptr<Settings> settings,
                  std::optional<QString> portText = std::nullopt,
                  std::optional<std::string> allowText = std::nullopt, RouteOptions route = {},
                  QWidget *parent = nullptr);
  // Stops the proxy before anything it posts to goes away.
  ~TfMain() override;

  // The About window that btnAboutClick shows; none until set.
  void SetAboutWindow(TfAbout *about) { fAbout_ = about; }

  // Queues a log line for the user-interface thread, which appends it when it next handles
  // events, after whatever the running handler appends itself. Thread safe; never blocks on
  // the user interface.
  void PostLogLine(std::string line);

  // The log's line count as its limit counts it: 0 for an empty log.
  int logLineCount() const;

  void btnSaveClick();
  void btnAboutClick();
  void btnClearClick();
  // Connection threads.
  void psConnect(TIdContext &context);
  void psDisconnect(TIdContext &context);
  void psRefused(TIdContext &context);

private:
  // Declared before the proxy, so it outlives every connection thread that posts to it.
  LogQueue logQueue_;

public:
  TIdHTTPProxyServer ps;

  QPlainTextEdit *mLog = nullptr;
  QLineEdit *ePort = nullptr;
  QPushButton *btnSave = nullptr;
  QPushButton *btnAbout = nullptr;
  QPushButton *btnClear = nullptr;
  QLabel *sLabel1 = nullptr;
  LinkLabel *sWebLabel1 = nullptr;

protected:
  void closeEvent(QCloseEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  void FormCreate(const std::optional<QString> &portText,
                  const std::optional<std::string> &allowText, const RouteOptions &route);
  void FormClose();
  // Appends what the queue holds, one line at a time as far as the limit is concerned. At most
  // every kLogRefreshMs: under load, lines gather in the queue meanwhile instead of costing a
  // layout and a repaint each.
  void LogLineMessage();
  static constexpr int kLogRefreshMs = 50;
  // A line the user-interface thread writes itself; the limit does not look at these.
  void appendLine(const std::string &line);
  void placeControls();

  std::unique_ptr<Settings> settings_;
  TfAbout *fAbout_ = nullptr;
  QElapsedTimer lastLogRefresh_;
};
