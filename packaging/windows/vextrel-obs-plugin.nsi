; The installer of the OBS Studio plugin for Windows, for all users of the computer:
;   %ProgramData%\obs-studio\plugins\vextrel-obs\bin\64bit\vextrel-obs.dll
;   %ProgramData%\obs-studio\plugins\vextrel-obs\data\...
;   %ProgramData%\obs-studio\plugins\vextrel-obs\uninstall.exe
; where OBS Studio 28 and later load plugins for every user, and its entry in Apps and Features
; (HKLM). It needs administrator rights; Vextrel itself is installed per user by its own
; installer, which never asks for them.
;
;   makensis -V2 -DVERSION=<v> -DSTAGE=<dir> -DOUTFILE=<file.exe> vextrel-obs-plugin.nsi
;
; STAGE is `cmake --install build-windows --prefix STAGE` of the Windows build. The installer
; and the uninstaller take /S (silent). Their exit codes: 0 done, 2 cancelled, 3 OBS Studio is
; running or holds the plugin (silent mode; otherwise the user is asked to quit it), 4 no
; administrator rights.
Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION | STAGE | OUTFILE
  !error "give -DVERSION=<v> -DSTAGE=<dir> -DOUTFILE=<file.exe>"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VextrelObsPlugin"
!define UNINSTALLER "uninstall.exe"
!define OBS_PROCESS "obs64.exe"
!define EXIT_CANCELLED 2
!define EXIT_OBS_RUNNING 3
!define EXIT_NOT_ADMIN 4

; The macros with exactly the staged files: the installer's File lines and the uninstaller's
; Delete and RMDir lines come from the same list. (makensis runs in this script's folder
; unless given -NOCD; the helper is found either way, and relative STAGE and OUTFILE are
; taken from where makensis was started.)
!tempfile PLUGIN_FILES
!define PLUGIN_FILES_ARGS '"${__FILEDIR__}" "${STAGE}" "${OUTFILE}" "${PLUGIN_FILES}"'
!system 'if [ -f "${__FILEDIR__}obs-plugin-files.sh" ]; then sh "${__FILEDIR__}obs-plugin-files.sh" ${PLUGIN_FILES_ARGS}; else sh ./obs-plugin-files.sh ${PLUGIN_FILES_ARGS}; fi' = 0
!include "${PLUGIN_FILES}"
!delfile "${PLUGIN_FILES}"

Name "Vextrel for OBS Studio"
OutFile "${VEXTREL_OUTFILE}"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
BrandingText "Vextrel ${VERSION}"

!include LogicLib.nsh
!include MUI2.nsh

Var VextrelNote  ; the finish page's text

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_TITLE "Vextrel for OBS Studio is installed"
!define MUI_FINISHPAGE_TEXT "$VextrelNote"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Functions shared by the installer and the uninstaller (`un` is "" or "un.").
!macro VEXTREL_COMMON_FUNCTIONS un
  ; Quits with EXIT_NOT_ADMIN unless the process runs with administrator rights (on Windows
  ; with UAC off, or for a standard user, RequestExecutionLevel alone gives none).
  Function ${un}RequireAdmin
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "admin"
      MessageBox MB_OK|MB_ICONSTOP "Administrator rights are needed: OBS Studio's plugins for all users are in $APPDATA\obs-studio\plugins." /SD IDOK
      SetErrorLevel ${EXIT_NOT_ADMIN}
      Quit
    ${EndIf}
  FunctionEnd

  ; $R0: why the plugin's files cannot be changed now, or "" when they can.
  ;  - a process named obs64.exe runs (a Toolhelp snapshot of the processes, as the tray
  ;    application looks for OBS: OBS's main window is a Qt window whose class name says
  ;    nothing reliable);
  ;  - or the installed DLL cannot be opened for writing: a process has it loaded (whatever
  ;    its name, e.g. a renamed or portable OBS), and Windows refuses to change a loaded image.
  Function ${un}ObsInUse
    Push $0
    Push $1
    Push $2
    Push $3
    StrCpy $R0 ""
    ; PROCESSENTRY32W on x64: dwSize at 0, szExeFile (WCHAR[260]) at 44, 568 bytes in all.
    System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'
    ${If} $1 P<> -1
      System::Alloc 568
      Pop $0
      System::Call '*$0(i 568)'
      IntPtrOp $2 $0 + 44
      System::Call 'kernel32::Process32FirstW(p r1, p r0) i .r3'
      ${DoWhile} $3 <> 0
        System::Call '*$2(&w260 .r3)'
        ${If} $3 == "${OBS_PROCESS}"  ; StrCmp ignores case
          StrCpy $R0 "OBS Studio is running."
          ${Break}
        ${EndIf}
        System::Call 'kernel32::Process32NextW(p r1, p r0) i .r3'
      ${Loop}
      System::Free $0
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    ${If} $R0 == ""
    ${AndIf} ${FileExists} "$INSTDIR\bin\64bit\vextrel-obs.dll"
      ClearErrors
      FileOpen $0 "$INSTDIR\bin\64bit\vextrel-obs.dll" a
      ${If} ${Errors}
        StrCpy $R0 "A program (OBS Studio?) is using $INSTDIR\bin\64bit\vextrel-obs.dll."
      ${Else}
        FileClose $0
      ${EndIf}
    ${EndIf}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd

  ; Returns once the plugin's files can be changed: asks the user to quit OBS Studio (Retry,
  ; Cancel); in silent mode quits with EXIT_OBS_RUNNING.
  Function ${un}WaitForObs
    check:
      Call ${un}ObsInUse
      ${If} $R0 == ""
        Return
      ${EndIf}
      ${If} ${Silent}
        SetErrorLevel ${EXIT_OBS_RUNNING}
        Quit
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R0$\r$\n$\r$\nQuit OBS Studio, then click Retry." IDRETRY check
      SetErrorLevel ${EXIT_CANCELLED}
      Quit
  FunctionEnd
!macroend
!insertmacro VEXTREL_COMMON_FUNCTIONS ""
!insertmacro VEXTREL_COMMON_FUNCTIONS "un."

Function .onInit
  SetShellVarContext all  ; $APPDATA is %ProgramData%
  StrCpy $INSTDIR "$APPDATA\obs-studio\plugins\vextrel-obs"
  Call RequireAdmin
  Call WaitForObs
  ; The plugin runs the Vextrel.exe of the user who runs OBS, from that user's own install.
  SetShellVarContext current
  StrCpy $0 "$LOCALAPPDATA\Programs\Vextrel\bin\Vextrel.exe"
  SetShellVarContext all
  ${If} ${FileExists} $0
    StrCpy $VextrelNote "Restart OBS Studio to load the plugin. Its hotkey is under Settings > Hotkeys, its window under Tools > Vextrel."
  ${Else}
    StrCpy $VextrelNote "Vextrel itself is not installed for this Windows user ($0), and the plugin needs it: install Vextrel, then restart OBS Studio."
  ${EndIf}
FunctionEnd

Section "Vextrel for OBS Studio"
  Call WaitForObs  ; OBS may have been started since the installer did
  ; An earlier version's files go first, by its own uninstaller's list (run in place, so it
  ; keeps itself; it is replaced below).
  ${If} ${FileExists} "$INSTDIR\${UNINSTALLER}"
    ExecWait '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR'
  ${EndIf}
  !insertmacro VEXTREL_PLUGIN_INSTALL_FILES
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  SetRegView 64
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Vextrel for OBS Studio"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vextrel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  DetailPrint "$VextrelNote"
SectionEnd

Function un.onInit
  SetShellVarContext all
  Call un.RequireAdmin
  Call un.WaitForObs
FunctionEnd

Section "Uninstall"
  Call un.WaitForObs
  ; Exactly the files this version installed, then its folders if they are empty: anything
  ; else that was put there stays.
  !insertmacro VEXTREL_PLUGIN_REMOVE_FILES
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  SetRegView 64
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
