#pragma once
// The Win32 windows' class names and control identifiers: the windows create their controls
// with them, and a program that drives the windows from outside (the window's test driver)
// finds them with FindWindowW and GetDlgItem.
inline constexpr const wchar_t *kMainClassName = L"TfMain";
inline constexpr const wchar_t *kAboutClassName = L"TfAbout";

enum ControlId : int {
  kIdLog = 100, // mLog
  kIdClear,     // btnClear
  kIdPortLabel, // sLabel1
  kIdPort,      // ePort
  kIdSave,      // btnSave
  kIdAbout,     // btnAbout
  kIdLink,      // sWebLabel1
  kIdAboutTitle = 200,
  kIdAboutLink,
};
