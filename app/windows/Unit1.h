#pragma once
// The main window on Windows, a native Win32 window: the log, the port field with Save, the
// clear and About buttons, the status line, the notification-area (tray) icon with its menu,
// and the proxy `ps` that it owns, configures, starts (while it is being created) and stops (on
// Quit, or as the session ends). Closing or minimizing the window hides it in the tray, where
// there is one. The same controls, texts and behaviour as the Qt window, from the same shared
// logic. User-interface thread only, except PostLogLine, psConnect, psDisconnect and
// psRefused, which the proxy's connection threads call.
#include "app/Options.h"
#include "app/ProxyStats.h"
#include "proxy/IdHTTPProxyServer.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Settings;
class TfAbout;

class TfMain {
public:
  // Creates the window (hidden), applies the proxy's stored configuration and runs FormCreate,
  // so the proxy is started (or the log says why not) before the window is shown. `portText`
  // and `options` replace the stored port and configuration, as on the command line.
  TfMain(std::unique_ptr<Settings> settings, const std::optional<std::string> &portText,
         const StartOptions &options = {});
  // Stops the proxy before the window it posts to goes away.
  ~TfMain();
  TfMain(const TfMain &) = delete;
  TfMain &operator=(const TfMain &) = delete;

  HWND Handle() const { return handle_; }
  // Shows the window where it was last left (size, position, maximized), or, with `minimized`
  // and a tray to go to, leaves it hidden there.
  void showAtStart(bool minimized);
  // The About window that btnAboutClick shows; none until set.
  void SetAboutWindow(TfAbout *about) { fAbout_ = about; }

  // Posts a heap copy of the line to the window, which appends it and frees it. Thread safe;
  // never waits for the user interface. A line the window's message queue cannot take (the
  // system holds at most 10,000 posted messages per thread) is freed and counted, and the
  // count goes out ("N log lines dropped") as soon as a post succeeds again.
  void PostLogLine(std::string line);

  // The log's line count as its limit counts it: 0 for an empty log.
  int logLineCount() const;

  void btnSaveClick();
  void btnAboutClick();
  void btnClearClick();
  // The tray menu's choices.
  void trayOpen();
  void trayToggleSystemProxy();
  void trayToggleAutostart();
  void trayQuit();
  // Connection threads.
  void psConnect(TIdContext &context);
  void psDisconnect(TIdContext &context);
  void psRefused(TIdContext &context);
  void psRequestDone(TIdContext &context, const TIdRequestDone &request);

  TIdHTTPProxyServer ps;

  // Child windows, destroyed with the main window.
  HWND mLog = nullptr;
  HWND ePort = nullptr;
  HWND btnSave = nullptr;
  HWND btnAbout = nullptr;
  HWND btnClear = nullptr;
  HWND sLabel1 = nullptr;
  HWND sWebLabel1 = nullptr;
  HWND sStatus = nullptr;

private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void createControls();
  void FormCreate(const std::optional<std::string> &portText, const StartOptions &options);
  void FormClose();
  // Appends a posted line and every other one already waiting in the queue, in one go (one
  // edit and one repaint per batch, so a burst of lines does not leave the window minutes
  // behind), each line counted as far as the log's limit is concerned.
  void LogLineMessage(std::unique_ptr<std::string> first);
  // Frees the posted lines still in the queue; after the proxy has stopped, so none follow.
  void discardPostedLines();
  // A line the user-interface thread writes itself; the limit does not look at these.
  void appendLine(const std::string &line);
  void placeControls();
  // The status line and the tray's tooltip, from the proxy's figures.
  void updateStatus();
  bool addTrayIcon();
  void showTrayMenu();
  // Closing or minimizing: hidden in the tray (the first time ever, a balloon says so), or,
  // without a tray, `quitWithoutTray` ends the program.
  void hideToTray(bool quitWithoutTray);
  void saveWindowPlace();
  void applyDpi(UINT dpi);

  // Posts the line; false, with the line freed, when the queue did not take it.
  bool postLine(std::string line);

  HWND handle_ = nullptr;
  std::atomic<std::uint64_t> dropped_{0};
  ProxyStats stats_;
  UINT dpi_ = 96;
  bool trayIcon_ = false;
  bool quitting_ = false;
  UINT taskbarCreated_ = 0;
  UINT showMessage_ = 0;
  std::wstring shownStatus_;
  HWND tooltip_ = nullptr;
  std::unique_ptr<Settings> settings_;
  TfAbout *fAbout_ = nullptr;
};
