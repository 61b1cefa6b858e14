#pragma once
// Resource numbers of CorvaneInstaller.exe, shared by the .rc file and the code.
#define IDI_INSTALLER_ICON 101
#define IDR_SKIN_ZIP 102
#define IDR_ARCHIVE_LIBRARY 103
#define IDR_INSTALL_CONFIG 109
