/*
 * Builds and caches the GDI fonts and brushes the Win32 windows draw with, and offers helpers that
 * create, size, colour and centre controls. fontsFor makes one set of three fonts per DPI on its
 * first request and keeps it in a static map, and skin() takes its fonts from the system-DPI
 * entry, so both hand out the same handles at that DPI. makeControl gives each control the skin's
 * interface font, and place measures text in whatever font the control holds.
 */
#include "app/windows/Skin.h"

#include "app/Look.h"

#include <cwchar>
#include <map>
#include <memory>
#include <type_traits>

namespace {

// The system's own interface font (Segoe UI 9 pt on current Windows), at `dpi`.
HFONT messageFont(UINT dpi, int weight, int percent) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  LOGFONTW font{};
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    font = metrics.lfMessageFont;
  } else {
    // A negative height asks for a character height of 12 pixels rather than a cell height.
    font.lfHeight = -12;
    wcscpy(font.lfFaceName, L"Segoe UI");
  }
  // The metrics are for the system's DPI; the window may be on a monitor of another.
  HDC screen = GetDC(nullptr);
  const int systemDpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  // MulDiv rounds: -12 at a system DPI of 96, moved to 144 at 140 percent, gives -12 * 20160 /
  // 9600 = -25.2, so -25.
  font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(dpi) * percent, systemDpi * 100);
  font.lfWeight = weight;
  font.lfQuality = CLEARTYPE_QUALITY;
  return CreateFontIndirectW(&font);
}

} // namespace

const Fonts &fontsFor(UINT dpi) {
  // Never deleted: a handful of DPIs at most, used until the process ends, and the system frees
  // a process's GDI objects with it.
  static std::map<UINT, Fonts> made;
  // References into a std::map stay valid when later DPIs are inserted, so returning one is sound.
  auto found = made.find(dpi);
  if (found == made.end())
    found =
        made.emplace(dpi, Fonts{messageFont(dpi, FW_NORMAL, 100), messageFont(dpi, FW_NORMAL, 100),
                                messageFont(dpi, FW_BOLD, 140)})
            .first;
  return found->second;
}

UINT systemDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  // 96 stands for 100% when the device reports no DPI.
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

const Skin &skin() {
  // Built on the first call only, at the DPI of that moment; a later change of the system DPI is
  // not seen here.
  static const Skin look{
      fontsFor(systemDpi()).interfaceFont,
      fontsFor(systemDpi()).logFont,
      fontsFor(systemDpi()).titleFont,
      CreateSolidBrush(RGB(0xee, 0xf1, 0xf5)),
      static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)),
      RGB(0x1d, 0x27, 0x33),
      RGB(0x1f, 0x3a, 0x93),
  };
  return look;
}

HWND makeControl(HWND parent, const wchar_t *className, const std::wstring &text, DWORD style,
                 int id, DWORD exStyle) {
  HWND control = CreateWindowExW(exStyle, className, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0,
                                 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(skin().interfaceFont), FALSE);
  return control;
}

void place(HWND control, const Box &box) {
  int width = box.width;
  int height = box.height;
  if (width == 0) {
    wchar_t text[256] = {};
    // Only the first 255 characters are measured.
    const int length = GetWindowTextW(control, text, 256);
    HDC dc = GetDC(control);
    const auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    // The control's own font, so the measured size matches what it draws; the old font goes back
    // before the DC is released.
    const HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, text, length, &size);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    width = size.cx;
    height = size.cy;
  }
  SetWindowPos(control, nullptr, box.x, box.y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT staticColours(HDC dc, HWND control, HWND log, HWND link1, HWND link2) {
  if (control == log) {
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkColor(dc, RGB(0xff, 0xff, 0xff));
    return reinterpret_cast<LRESULT>(skin().white);
  }
  SetTextColor(dc, control == link1 || control == link2 ? skin().link : skin().text);
  SetBkColor(dc, RGB(0xee, 0xf1, 0xf5));
  return reinterpret_cast<LRESULT>(skin().background);
}

void centreOnDesktop(HWND window) {
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  RECT frame{};
  GetWindowRect(window, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  // When the window is larger than the work area, the offset turns negative and the window starts
  // above or left of it.
  SetWindowPos(window, nullptr, area.left + (area.right - area.left - width) / 2,
               area.top + (area.bottom - area.top - height) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
