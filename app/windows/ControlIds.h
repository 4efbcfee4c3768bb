#pragma once
// The Win32 windows' class names and control identifiers: the windows create their controls
// with them, and a program that drives the windows from outside (the window's test driver)
// finds them with FindWindowW and GetDlgItem.
inline constexpr const wchar_t *kMainClassName = L"TfMain";
inline constexpr const wchar_t *kAboutClassName = L"TfAbout";
// The registered message a second start posts to the main window: show yourself, in front.
inline constexpr const wchar_t *kShowMessageName = L"Calvoran.Show";

enum ControlId : int {
  kIdLog = 100, // mLog
  kIdClear,     // btnClear
  kIdPortLabel, // sLabel1
  kIdPort,      // ePort
  kIdSave,      // btnSave
  kIdAbout,     // btnAbout
  kIdLink,      // sWebLabel1
  kIdStatus,    // sStatus
  // The tray menu's commands, which the window takes as WM_COMMAND from anywhere. The setup
  // program sends kIdTrayQuit (153) to quit a running Calvoran (packaging/windows/calvoran.nsi).
  kIdTrayOpen = 150,
  kIdTraySystemProxy,
  kIdTrayAutostart,
  kIdTrayQuit,
  kIdAboutTitle = 200,
  kIdAboutLink,
  kIdAboutLicence,
};
