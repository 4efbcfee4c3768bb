#pragma once
// The Win32 windows' look: the system's interface font (at the system's DPI, and at any
// monitor's through fontsFor), the background, and the colours of text and links, as the Qt skin
// has them. Made once, on the user-interface thread,
// and kept until the program ends. User-interface thread only.
#include "app/Look.h"

#include <windows.h>

#include <string>

struct Skin {
  HFONT interfaceFont;
  HFONT logFont;
  HFONT titleFont;
  HBRUSH background;
  HBRUSH white;
  COLORREF text;
  COLORREF link;
};

const Skin &skin();

struct Fonts {
  HFONT interfaceFont;
  HFONT logFont;
  HFONT titleFont;
};
// The fonts at a monitor's DPI (96 is 100%).
const Fonts &fontsFor(UINT dpi);
UINT systemDpi();

// A control of `parent` with the interface font.
HWND makeControl(HWND parent, const wchar_t *className, const std::wstring &text, DWORD style,
                 int id, DWORD exStyle = 0);
// Moves a control to a box (a label with an empty box takes the size of its text).
void place(HWND control, const Box &box);
// The colours of a static control or read-only edit (WM_CTLCOLORSTATIC): the log and the
// links keep theirs.
LRESULT staticColours(HDC dc, HWND control, HWND log, HWND link1, HWND link2);
// Centres a top-level window on the desktop's work area.
void centreOnDesktop(HWND window);
