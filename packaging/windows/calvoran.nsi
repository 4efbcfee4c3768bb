; The Windows setup program: calvoran.exe, its README and copyright into Program Files, a
; Start-menu shortcut and an entry under Add/Remove Programs. scripts/windows builds it:
;   makensis -DVERSION=1.3 -DVERSION4=1.3.0.0 -DSTAGE=<folder with the files>
;            -DOUTFILE=<setup.exe> calvoran.nsi
;
; The installation is per machine: Program Files needs an administrator anyway, so the
; uninstaller is registered under HKLM, where every user of the machine finds it. The user's
; own settings (HKCU\Software\Calvoran: port, allow) belong to the user, not to the
; installation: the uninstaller leaves them, and a later installation finds them again.

Unicode true
; Debian's makensis builds 32-bit installers unless told otherwise; a 64-bit program belongs in
; the 64-bit Program Files and the 64-bit registry view, which a 64-bit installer gets natively.
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION | VERSION4 | STAGE | OUTFILE
  !error "define VERSION, VERSION4, STAGE and OUTFILE"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Calvoran"

Name "Calvoran ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Calvoran"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin

; Windows shows these in the file's properties; its own version field takes exactly four parts.
VIProductVersion "${VERSION4}"
VIAddVersionKey "ProductName" "Calvoran"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Calvoran ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "2026 The Calvoran maintainers"

!include "MUI2.nsh"
; The program's own icon for the setup program and the uninstaller (makensis runs in this
; script's folder).
!define MUI_ICON "..\..\app\windows\calvoran.ico"
!define MUI_UNICON "..\..\app\windows\calvoran.ico"
; No "run Calvoran now" on the last page: started from the elevated setup program, it would run
; as the administrator and keep its settings in the administrator's HKCU, not the user's.
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Calvoran"
  SetOutPath "$INSTDIR"
  File "${STAGE}\calvoran.exe"
  File "${STAGE}\README.txt"
  File "${STAGE}\COPYRIGHT.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; For every user, as the files are.
  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\Calvoran.lnk" "$INSTDIR\calvoran.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Calvoran"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Calvoran maintainers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\calvoran.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Only what the setup program put there: a folder the user filled stays, with their files.
  Delete "$INSTDIR\calvoran.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\COPYRIGHT.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\Calvoran.lnk"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; HKCU\Software\Calvoran is the user's: it stays.
SectionEnd
