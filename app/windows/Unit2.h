#pragma once
// The About window on Windows: product name and version, the maker, a link to the maker's
// site. Created hidden, shown modally by the main window as often as the user likes; its
// caption is the main window's, copied at every show. User-interface thread only.
#include <windows.h>

class TfMain;

class TfAbout {
public:
  explicit TfAbout(TfMain &mainWindow);
  ~TfAbout();
  TfAbout(const TfAbout &) = delete;
  TfAbout &operator=(const TfAbout &) = delete;

  HWND Handle() const { return handle_; }
  // Shows the window with the main window disabled, and returns when the user closes it.
  void exec();

  HWND sLabel1 = nullptr;
  HWND sWebLabel1 = nullptr;

private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void FormShow();
  void close();

  TfMain &mainWindow_;
  HWND handle_ = nullptr;
  bool shown_ = false;
};

// Opens the maker's site in the user's browser.
void openMakerSite(HWND owner);
