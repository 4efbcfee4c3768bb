#pragma once
// The main window: the log, a status line under it, the port field with Save, the clear and
// About buttons, and the proxy `ps` that it owns, configures, starts (while it is being created)
// and stops (as it quits). Where the desktop has a tray, an icon there keeps the proxy running
// while the window is closed or minimized, and its menu opens the window or quits; elsewhere
// closing the window quits. Its size and place are kept in the settings. User-interface thread
// only, except PostLogLine, psConnect, psDisconnect, psRefused and psRequestDone, which the
// proxy's connection threads call.
#include "app/LogQueue.h"
#include "app/Options.h"
#include "app/ProxyStats.h"
#include "proxy/IdHTTPProxyServer.h"

#include <QElapsedTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class LinkLabel;
class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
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
  // `options` replace the stored configuration (and are stored when they are accepted). A
  // refused option is logged and nothing is stored or started.
  explicit TfMain(std::unique_ptr<Settings> settings,
                  std::optional<QString> portText = std::nullopt, const StartOptions &options = {},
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
  // The tray menu's Open (the window shown, restored and in front), Start with login (the
  // desktop's autostart entry written or removed; a failure is logged and the check goes back)
  // and Quit (the proxy stopped, the settings kept, the application ended).
  void OpenClick();
  void AutostartClick(bool on);
  void QuitClick();
  // Connection threads.
  void psConnect(TIdContext &context);
  void psDisconnect(TIdContext &context);
  void psRefused(TIdContext &context);
  void psRequestDone(TIdContext &context, const TIdRequestDone &request);

private:
  // Declared before the proxy, so they outlive every connection thread that posts to them.
  LogQueue logQueue_;
  ProxyStats stats_;

public:
  TIdHTTPProxyServer ps;

  QPlainTextEdit *mLog = nullptr;
  QLineEdit *ePort = nullptr;
  QPushButton *btnSave = nullptr;
  QPushButton *btnAbout = nullptr;
  QPushButton *btnClear = nullptr;
  QLabel *sLabel1 = nullptr;
  LinkLabel *sWebLabel1 = nullptr;
  // Where the proxy listens and what it has done so far; below it, the address that phones and
  // other computers take as their automatic proxy configuration.
  QLabel *sStatus = nullptr;
  QLabel *sAutoConfig = nullptr;
  // The tray's menu entries; they exist whether or not the desktop has a tray.
  QAction *aOpen = nullptr;
  QAction *aAutostart = nullptr;
  QAction *aQuit = nullptr;
  // None where the desktop has no tray.
  QSystemTrayIcon *trayIcon() const { return tray_; }
  // Puts the icon in the tray, from then on where closing and minimizing go. The window does so
  // itself when the desktop has a tray (at the start, or within half a minute after it).
  void ShowTrayIcon();

protected:
  void closeEvent(QCloseEvent *event) override;
  void changeEvent(QEvent *event) override;
  // The log's moves and resizes, which the clear button follows.
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void FormCreate(const std::optional<QString> &portText, const StartOptions &options);
  void FormClose();
  // Appends what the queue holds, one line at a time as far as the limit is concerned. At most
  // every kLogRefreshMs: under load, lines gather in the queue meanwhile instead of costing a
  // layout and a repaint each.
  void LogLineMessage();
  static constexpr int kLogRefreshMs = 50;
  // A line the user-interface thread writes itself; the limit does not look at these.
  void appendLine(const std::string &line);
  // The clear button over the log's bottom right corner, clear of its scroll bar.
  void placeClearButton();
  void buildTray();
  // The size and place the window was left at, or the default size in the screen's centre.
  void restoreWindowPlace();
  void saveWindowPlace();
  // The status line and the tray's tooltip, from the proxy's state and figures; every second.
  void refreshStatus();
  // The port field's text checked as Save will check it: what is wrong with it in its tooltip.
  void ePortChange();

  std::unique_ptr<QMenu> trayMenu_;
  QSystemTrayIcon *tray_ = nullptr;
  bool quitting_ = false;
  bool toldAboutTray_ = false; // the first close to the tray says so in a balloon

  std::unique_ptr<Settings> settings_;
  TfAbout *fAbout_ = nullptr;
  QElapsedTimer lastLogRefresh_;
};
