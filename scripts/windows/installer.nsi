; The Windows installer: the portable folder (package.sh) into Program
; Files, a Start-menu entry for the window, and an uninstaller that Windows'
; "Apps" list shows with the version. Silent with /S.
;   makensis -DVERSION=x.y.z -DSOURCE=folder -DOUTFILE=setup.exe installer.nsi
; A 64-bit installer, as the program is: it runs where 32-bit programs
; cannot (Wine without its 32-bit part, Windows on ARM).
Target amd64-unicode

Name "Tessaline ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tessaline"
InstallDirRegKey HKLM "Software\Tessaline" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Tessaline"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Tessaline installer"
VIAddVersionKey "LegalCopyright" ""

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaline"

Section "Tessaline"
  SetRegView 64
  SetOutPath "$INSTDIR"
  ; The settings are the user's once installed: an update keeps them.
  SetOverwrite off
  File "${SOURCE}\tessaline.conf"
  SetOverwrite on
  File "${SOURCE}\*.exe"
  File "${SOURCE}\*.dll"
  File "${SOURCE}\README.txt"
  SetOutPath "$INSTDIR\platforms"
  File "${SOURCE}\platforms\*.dll"
  SetOutPath "$INSTDIR\styles"
  File "${SOURCE}\styles\*.dll"
  SetOutPath "$INSTDIR\escuela"
  File "${SOURCE}\escuela\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Tessaline"
  CreateShortcut "$SMPROGRAMS\Tessaline\Tessaline.lnk" "$INSTDIR\tessaline-window.exe"
  CreateShortcut "$SMPROGRAMS\Tessaline\Desinstalar Tessaline.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "Software\Tessaline" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tessaline"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tessaline-window.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Delete "$SMPROGRAMS\Tessaline\Tessaline.lnk"
  Delete "$SMPROGRAMS\Tessaline\Desinstalar Tessaline.lnk"
  RMDir "$SMPROGRAMS\Tessaline"
  ; What was installed, by name: files the user put in the folder stay, and
  ; so does the folder then.
  Delete "$INSTDIR\*.exe"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\tessaline.conf"
  Delete "$INSTDIR\platforms\*.dll"
  RMDir "$INSTDIR\platforms"
  Delete "$INSTDIR\styles\*.dll"
  RMDir "$INSTDIR\styles"
  Delete "$INSTDIR\escuela\*.*"
  RMDir "$INSTDIR\escuela"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\Tessaline"
SectionEnd
