; The per-user installer of Vextrel Desktop for 64-bit Windows (NSIS 3, amd64-unicode).
;
;   makensis -V2 -DVERSION=1.0.2 -DSTAGE=DIR -DOUTFILE=Setup.exe [-DOBS_PLUGIN_SETUP=EXE] vextrel.nsi
;
; STAGE is a staged Windows build (cmake --install build-windows --prefix STAGE). Everything
; goes into the user's own folders and keys; nothing asks for elevation:
;   %LOCALAPPDATA%\Programs\Vextrel     the layout of cmake --install (bin\, share\vextrel\),
;                                       without obs-plugins\ (the OBS plugin's installer has it)
;   Start menu (the user's)             Vextrel
;   HKCU\...\Uninstall\Vextrel          the entry of "Installed apps"
;   HKCU\...\Run "VextrelService"       the local clip service at log-in (a component)
; The uninstaller removes exactly the files it installed and then the folders that are left
; empty; the library, the settings, the device record and the service's data stay.
;
; Command line: /S (silent; exit code 2 when Vextrel or the service is still running and
; does not quit), /D=DIR (another folder). The uninstaller also takes /UPGRADE, with which
; it removes the program's files only: the next version's installer runs the installed
; uninstaller so, before it copies its own files.

!ifndef VERSION | STAGE | OUTFILE
  !error "define VERSION, STAGE and OUTFILE (see the top of this file)"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "Vextrel"
!define PUBLISHER "Vextrel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vextrel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The tray's own "Start with computer" value (desktop/vextrel_desktop/autostart.h).
!define TRAY_RUN_VALUE "Vextrel"
!define SERVICE_RUN_VALUE "VextrelService"
; The classes of the hidden windows through which the tray and the service are asked to quit.
!define TRAY_WINDOW "VextrelTrayWindow"
!define SERVICE_WINDOW "VextrelServiceWindow"
; Exit code of a silent run that found the program running.
!define EXIT_RUNNING 2

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Vextrel"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

; The file list of the stage: INSTALLED_KB, VEXTREL_INSTALL_FILES, VEXTREL_REMOVE_FILES.
!tempfile FILE_LIST
!system 'bash "${__FILEDIR__}/file-list.sh" "${STAGE}" > "${FILE_LIST}"' = 0
!include "${FILE_LIST}"
!delfile "${FILE_LIST}"

Var ServiceLog

; --- pages ---

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!define MUI_LICENSEPAGE_TEXT_TOP "Vextrel contains FFmpeg, x264 and FreeType, under the GNU GPL:"
!insertmacro MUI_PAGE_LICENSE "${STAGE}/share/vextrel/licenses/ffmpeg-COPYING.GPLv2"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\bin\Vextrel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Vextrel"
!ifdef OBS_PLUGIN_SETUP
  ; The finish page's second box, unchecked: the OBS plugin goes into OBS's folder for every
  ; user, which needs administrator rights.
  !define MUI_FINISHPAGE_SHOWREADME ""
  !define MUI_FINISHPAGE_SHOWREADME_TEXT "Install the OBS Studio plugin (needs administrator rights)"
  !define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
  !define MUI_FINISHPAGE_SHOWREADME_FUNCTION InstallObsPlugin
!endif
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; --- a running tray or service is asked to quit ---

; Closes the window of class CLASS (WM_CLOSE) and waits up to 10 s for its process to end.
!macro CLOSE_WINDOW CLASS
  FindWindow $0 "${CLASS}"
  ${If} $0 <> 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'  ; SYNCHRONIZE
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${If} $2 != 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 10000) i .r3'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${EndIf}
!macroend

!macro CLOSE_PROGRAMS_FUNCTION UN
Function ${UN}CloseRunningPrograms
  ${Do}
    !insertmacro CLOSE_WINDOW "${TRAY_WINDOW}"
    !insertmacro CLOSE_WINDOW "${SERVICE_WINDOW}"
    FindWindow $0 "${TRAY_WINDOW}"
    FindWindow $1 "${SERVICE_WINDOW}"
    ${If} $0 = 0
    ${AndIf} $1 = 0
      ${Break}
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Vextrel or its local clip service is still running.$\r$\n$\r$\nQuit it (the tray menu's Quit), then choose Retry." \
      IDRETRY retry
    SetErrorLevel ${EXIT_RUNNING}
    Quit
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_PROGRAMS_FUNCTION ""
!insertmacro CLOSE_PROGRAMS_FUNCTION "un."

; --- install ---

Function .onInit
  SetShellVarContext current
  Call CloseRunningPrograms
FunctionEnd

Section "Vextrel" SecProgram
  SectionIn RO
  SetShellVarContext current
  ; An earlier version's files go first, by its own list: what this version no longer has does
  ; not stay behind. The user's own files in the folder stay.
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    ExecWait '"$INSTDIR\uninstall.exe" /S /UPGRADE _?=$INSTDIR'
  ${EndIf}
  !insertmacro VEXTREL_INSTALL_FILES
!ifdef OBS_PLUGIN_SETUP
  SetOutPath "$INSTDIR\share\vextrel"
  File "/oname=Vextrel-OBS-Plugin-Setup.exe" "${OBS_PLUGIN_SETUP}"
!endif
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetOutPath "$INSTDIR\bin"
  CreateShortcut "$SMPROGRAMS\Vextrel.lnk" "$INSTDIR\bin\Vextrel.exe" "" "$INSTDIR\bin\Vextrel.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\bin\Vextrel.exe",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${INSTALLED_KB}
SectionEnd

Section "Run the local clip service at log-in" SecService
  SetShellVarContext current
  ; The windowed build opens no console window; its output goes to the log. Its data stays in
  ; %LOCALAPPDATA%\vextrel-service, where it always is.
  StrCpy $ServiceLog "$LOCALAPPDATA\vextrel-service\service.log"
  WriteRegStr HKCU "${RUN_KEY}" "${SERVICE_RUN_VALUE}" \
    '"$INSTDIR\bin\vextrel-servicew.exe" serve --log "$ServiceLog"'
  ; Started now too, so that the first start of Vextrel finds it without a log-off.
  SetOutPath "$INSTDIR\bin"
  Exec '"$INSTDIR\bin\vextrel-servicew.exe" serve --log "$ServiceLog"'
SectionEnd

; Without the component, an earlier install's value goes.
Section "-NoService"
  ${IfNot} ${SectionIsSelected} ${SecService}
    DeleteRegValue HKCU "${RUN_KEY}" "${SERVICE_RUN_VALUE}"
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "The tray application, its headless commands, the Meld Studio helper, the local clip service and FFmpeg."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} "Starts the local clip service (vextrel-service) without a window each time you log in, and now."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

!ifdef OBS_PLUGIN_SETUP
Function InstallObsPlugin
  ExecShell "runas" "$INSTDIR\share\vextrel\Vextrel-OBS-Plugin-Setup.exe"
FunctionEnd
!endif

; --- uninstall ---

Var Upgrade

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPGRADE" $1
  ${If} ${Errors}
    StrCpy $Upgrade 0
  ${Else}
    StrCpy $Upgrade 1
  ${EndIf}
  Call un.CloseRunningPrograms
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro VEXTREL_REMOVE_FILES
  Delete "$INSTDIR\share\vextrel\Vextrel-OBS-Plugin-Setup.exe"
  RMDir "$INSTDIR\share\vextrel"
  RMDir "$INSTDIR\share"
  ${If} $Upgrade = 1
    Return
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Vextrel.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${SERVICE_RUN_VALUE}"
  ; The tray's "Start with computer" names the program that is gone now.
  DeleteRegValue HKCU "${RUN_KEY}" "${TRAY_RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
