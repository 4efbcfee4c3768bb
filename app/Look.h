#pragma once
// What both windows show and where: captions, control texts and the fixed layout the windows
// were designed with, in pixels of their client areas. Toolkit-free; the Qt window (app/qt/) and
// the Win32 window (app/windows/) place their controls from here.

inline constexpr const char *kCaption = "Calvoran v1.3";
inline constexpr const char *kMakerName = "the Calvoran Project";

// The main window's texts.
inline constexpr const char *kPortLabelText = "Listening Port:";
inline constexpr const char *kSaveText = "Save";
inline constexpr const char *kAboutText = "About";
inline constexpr const char *kClearText = "x";
inline constexpr const char *kClearTip = "Clear the log";
inline constexpr const char *kMainLinkText = "Calvoran, by the Calvoran Project";
// The About window's title (two lines); under it the licence and the README's place.
inline constexpr const char *kAboutTitleText = "Calvoran v1.3\nby the Calvoran Project";

// What About says of the licence, as packaging/copyright does.
inline constexpr const char *kLicenceText =
    "No licence has been granted yet: all rights are\nreserved by the Calvoran maintainers "
    "(COPYRIGHT.txt).";

// Every size below is for the interface font, a narrow sans face at 11 pixels (the About
// title: bold, 16 pixels).
inline constexpr int kFontPixels = 11;
inline constexpr int kAboutTitlePixels = 16;

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The main window's design size, which is also its minimum.
inline constexpr int kMainWidth = 353;
inline constexpr int kMainHeight = 233;

// The main window's controls for a client area of `width` x `height`: the log follows all four
// edges, the bottom row the left and bottom edges, and the clear button the right and bottom
// edges. The labels' boxes give their top-left corners; they take the size of their text.
struct MainLayout {
  Box mLog, btnClear, sLabel1, ePort, btnSave, btnAbout, sWebLabel1;
};
inline MainLayout mainLayout(int width, int height) {
  const int dx = width - kMainWidth;
  const int dy = height - kMainHeight;
  return {.mLog = {0, 0, 354 + dx, 166 + dy},
          .btnClear = {309 + dx, 123 + dy, 19, 17},
          .sLabel1 = {8, 182 + dy, 0, 0},
          .ePort = {83, 179 + dy, 69, 21},
          .btnSave = {158, 177 + dy, 75, 25},
          .btnAbout = {245, 177 + dy, 60, 25},
          .sWebLabel1 = {8, 213 + dy, 0, 0}};
}

// The About window: a fixed size, its title, the licence under it and the README's link.
inline constexpr int kAboutWidth = 321;
inline constexpr int kAboutHeight = 135;
inline constexpr Box kAboutTitleBox = {8, 16, 269, 38};
inline constexpr Box kAboutLicenceBox = {8, 60, kAboutWidth - 16, 44};
inline constexpr Box kAboutLinkBox = {8, 111, 0, 0};
