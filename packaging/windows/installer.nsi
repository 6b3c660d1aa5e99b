; The Windows installer, OrvaneProxy-<version>-setup.exe (NSIS 3, built on Debian by makensis; see
; packaging/make-windows-packages.sh, which passes these defines):
;   STAGE    the complete installation, as the portable zip's top folder holds it
;   VERSION  the project version (CMake); must match the executable's version resource
;   OUTFILE  the installer to write
;
; Per user: installs into %LOCALAPPDATA%\Programs\OrvaneProxy without an administrator prompt, so the
; program's self-update can replace its files. The profile and logs live in the data folder
; (%APPDATA%\OrvaneProxy) and are never touched by an install; the uninstaller asks whether to keep
; them. A running client is always asked to quit through its normal quit ("OrvaneProxy.exe --quit"),
; which gives the system proxy back, before files are replaced or removed.
; Silent mode (/S) for both; /D=<folder> picks another installation folder.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef STAGE | VERSION | OUTFILE
  !error "STAGE, VERSION and OUTFILE must be defined"
!endif

!define APP_NAME "Orvane代理"
!define APP_EXE "OrvaneProxy.exe"
!define APP_KEY "OrvaneProxy"
!define PUBLISHER "Orvane代理 项目"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_KEY}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The value the program's "开机自动启动" writes under RUN_KEY.
!define RUN_VALUE "Orvane代理"

; The version comes from one place: the executable's version resource is made from the same
; CMake project version, and a stage of another build is refused here.
!getdllversion "${STAGE}\${APP_EXE}" EXE_VER_
!if "${EXE_VER_1}.${EXE_VER_2}.${EXE_VER_3}" != "${VERSION}"
  !error "the staged ${APP_EXE} is version ${EXE_VER_1}.${EXE_VER_2}.${EXE_VER_3}, not ${VERSION}"
!endif

Name "${APP_NAME}"
Caption "${APP_NAME} ${VERSION} 安装"
UninstallCaption "${APP_NAME} 卸载"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_KEY}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP_NAME} 安装程序"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${STAGE}\assets\app.ico"
!define MUI_UNICON "${STAGE}\assets\app.ico"
!define MUI_ABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "将在本机安装 ${APP_NAME} ${VERSION}。$\r$\n$\r$\n安装只针对当前用户，不需要管理员权限。如果 ${APP_NAME} 正在运行，安装前会先将其正常退出并恢复系统代理。$\r$\n$\r$\n点击“下一步”继续。"
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE check_install_dir
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "运行 ${APP_NAME}"
!define MUI_FINISHPAGE_RUN_FUNCTION run_program
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

; Asks a running client to quit through its normal quit (it stops the core and gives the system
; proxy back), then waits until the executable can be replaced: the client's guard process runs
; from the same file and ends right after the client. Aborts when the client stays.
!macro QUIT_RUNNING_CLIENT un
Function ${un}quit_running_client
  ${IfNot} ${FileExists} "$INSTDIR\${APP_EXE}"
    Return
  ${EndIf}
  DetailPrint "正在退出正在运行的 ${APP_NAME}……"
  retry:
  ClearErrors
  ExecWait '"$INSTDIR\${APP_EXE}" --quit' $0
  ${If} ${Errors}
  ${OrIf} $0 != 0
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP_NAME} 仍在运行，未能自动退出。$\r$\n请在托盘菜单中选择“退出”后点击“重试”。" /SD IDCANCEL IDRETRY retry
    SetErrorLevel 3
    Abort "${APP_NAME} 仍在运行"
  ${EndIf}
  StrCpy $1 0
  ${Do}
    ClearErrors
    FileOpen $2 "$INSTDIR\${APP_EXE}" a
    ${IfNot} ${Errors}
      FileClose $2
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 300
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP_NAME} 的文件仍被占用。$\r$\n请关闭相关程序后点击“重试”。" /SD IDCANCEL IDRETRY retry
      SetErrorLevel 3
      Abort "${APP_NAME} 的文件仍被占用"
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd
!macroend
!insertmacro QUIT_RUNNING_CLIENT ""
!insertmacro QUIT_RUNNING_CLIENT "un."

; The folder must be empty or an installation of ours: the uninstaller removes it as a whole.
Function check_install_dir
  ${If} ${FileExists} "$INSTDIR\*.*"
  ${AndIfNot} ${FileExists} "$INSTDIR\${APP_EXE}"
    FindFirst $0 $1 "$INSTDIR\*.*"
    StrCpy $2 ""
    ${DoWhile} $1 != ""
      ${If} $1 != "."
      ${AndIf} $1 != ".."
        StrCpy $2 "$1"
      ${EndIf}
      FindNext $0 $1
    ${Loop}
    FindClose $0
    ${If} $2 != ""
      MessageBox MB_OK|MB_ICONEXCLAMATION "所选文件夹不是空的，也不是 ${APP_NAME} 的安装位置。$\r$\n请选择一个空文件夹。" /SD IDOK
      Abort
    ${EndIf}
  ${EndIf}
FunctionEnd

Function .onInit
  ; A silent install into a folder that is neither empty nor ours stops here as well.
  ${If} ${Silent}
    Call check_install_dir
  ${EndIf}
FunctionEnd

Function run_program
  Exec '"$INSTDIR\${APP_EXE}"'
FunctionEnd

Section "${APP_NAME}" sec_program
  SectionIn RO
  Call quit_running_client
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  ; Where the sing-box core goes (empty unless the package carries one).
  CreateDirectory "$INSTDIR\core"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "桌面快捷方式" sec_desktop
  CreateShortCut "$DESKTOP\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${sec_program} "${APP_NAME} 程序文件、开始菜单快捷方式"
  !insertmacro MUI_DESCRIPTION_TEXT ${sec_desktop} "在桌面上创建 ${APP_NAME} 的快捷方式"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
  ; Only a folder that holds our program is removed as a whole (the installer accepts only an
  ; empty folder or one of ours).
  ${IfNot} ${FileExists} "$INSTDIR\${APP_EXE}"
  ${OrIfNot} ${FileExists} "$INSTDIR\uninstall.exe"
    MessageBox MB_OK|MB_ICONSTOP "未在 $INSTDIR 找到 ${APP_NAME}，卸载已取消。" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; The quit also repairs a system proxy of ours left behind by a client that did not end cleanly:
  ; the user's own setting comes back, or the proxy is switched off.
  Call un.quit_running_client

  ; Default: keep. Silent mode keeps them too.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON1 "是否保留 ${APP_NAME} 的配置和日志？$\r$\n（节点、订阅、设置和日志保存在 $APPDATA\OrvaneProxy）" /SD IDYES IDYES keep_data
    RMDir /r "$APPDATA\OrvaneProxy"
  keep_data:

  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$DESKTOP\${APP_NAME}.lnk"
  ; The uninstaller runs from a copy in the temporary folder, so its own file goes too.
  RMDir /r "$INSTDIR"

  ; The autostart value, when it starts this installation (quoted path, as the program writes it)
  ; or names a program that no longer exists; another copy's value is left alone.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 != ""
    StrCpy $1 $0 1
    ${If} $1 == '"'
      StrCpy $1 $0 "" 1
      StrLen $2 $1
      IntOp $2 $2 - 1
      StrCpy $1 $1 $2
    ${Else}
      StrCpy $1 $0
    ${EndIf}
    ${If} $1 == "$INSTDIR\${APP_EXE}"
    ${OrIfNot} ${FileExists} "$1"
      DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${EndIf}
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
