; The Windows setup program: calvoran.exe, its README and copyright into Program Files, a
; Start-menu shortcut, an entry under Add/Remove Programs and a Windows Firewall rule that lets
; calvoran.exe take connections on private networks. A running Calvoran is asked to quit before
; anything is written or removed (with /S too); one that does not quit stops the setup program
; or the uninstaller with a message and exit status 2, before it changed anything.
; scripts/windows builds it:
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
VIAddVersionKey "CompanyName" "The Calvoran maintainers"
VIAddVersionKey "LegalCopyright" "2026 The Calvoran maintainers"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

; The main window's class, and the tray menu's Quit command (app/windows/ControlIds.h).
!define MAIN_CLASS "TfMain"
!define QUIT_COMMAND 153
!define FIREWALL_RULE "Calvoran"

; Asks every Calvoran window of this session to quit (as its tray menu's Quit does: the proxy
; stops and the system proxy goes back), waits up to 10 s for calvoran.exe in $INSTDIR to be
; free, and gives up with a message otherwise (a headless Calvoran in a console, or another
; user's). ${un} is "un." in the uninstaller.
!macro CLOSE_CALVORAN un
Function ${un}CloseCalvoran
  StrCpy $R1 0
  ${Do}
    FindWindow $R0 "${MAIN_CLASS}" ""
    ${If} $R0 <> 0
      SendMessage $R0 ${WM_COMMAND} ${QUIT_COMMAND} 0 /TIMEOUT=5000
    ${EndIf}
    ${IfNot} ${FileExists} "$INSTDIR\calvoran.exe"
      Return
    ${EndIf}
    ClearErrors
    FileOpen $R2 "$INSTDIR\calvoran.exe" a
    ${IfNot} ${Errors}
      FileClose $R2
      ${If} $R0 = 0
        Return
      ${EndIf}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 > 40
      MessageBox MB_OK|MB_ICONSTOP "Calvoran is still running and could not be asked to quit (a Calvoran started with --headless, or another user's). Stop it, then run this again." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_CALVORAN ""
!insertmacro CLOSE_CALVORAN "un."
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
  Call CloseCalvoran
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
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; Connections from the private networks only (home, work): on a public network Windows keeps
  ; the proxy to this machine. Made anew, so that a reinstall leaves one rule.
  nsExec::Exec 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}" program="$INSTDIR\calvoran.exe"'
  Pop $0
  nsExec::Exec 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\calvoran.exe" enable=yes profile=private description="Calvoran, a small HTTP proxy"'
  Pop $0
SectionEnd

Section "Uninstall"
  Call un.CloseCalvoran
  ; Only what the setup program put there: a folder the user filled stays, with their files.
  Delete "$INSTDIR\calvoran.exe"
  ${If} ${FileExists} "$INSTDIR\calvoran.exe"
    ; Nothing else removed: the entry stays, so the uninstaller can be run again.
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\calvoran.exe could not be removed. Stop Calvoran, then uninstall again." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\COPYRIGHT.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\Calvoran.lnk"

  nsExec::Exec 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}" program="$INSTDIR\calvoran.exe"'
  Pop $0
  ; Starting with Windows is the user's choice, but of a program that is no longer there: the
  ; value of the user who uninstalls goes (other users' values point at nothing and do no harm).
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "Calvoran"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; HKCU\Software\Calvoran is the user's: it stays.
SectionEnd
