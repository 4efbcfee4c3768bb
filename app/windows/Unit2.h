#pragma once
// The About window on Windows: product name and version, the maker, the licence, and where
// the README is (beside calvoran.exe, where the setup program and the zip put it), which a
// click opens. Created hidden, shown modally by the main window as often as the user likes; its
// caption is the main window's, copied at every show. User-interface thread only.
#include <windows.h>

#include <string>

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
  HWND sLicence = nullptr;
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

// README.txt beside the program, and opening it with the user's viewer for text files.
std::wstring readmePath();
void openReadme(HWND owner);
