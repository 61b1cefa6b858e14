#pragma once
// The window's folder choice. The system folder dialog carries the shell with it: its menus
// rename, delete, paste, open and show properties, and every verb a shell extension adds runs in
// the process that shows the dialog. An elevated window therefore never shows it itself: this
// program is started again as the desktop's user in its chooser run, which shows the dialog and
// hands back nothing but the chosen path over a pipe the window made; the window then judges that
// path as it judges any choice. Not elevated, the dialog is shown here, owned by the window.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/desktop_start.h"
#include "base/seam.h"

// The chooser run's options: the pipe's name, and the window that owns the dialog (a number).
inline constexpr char kFolderChooserOption[] = "folder-chooser";
inline constexpr char kFolderChooserOwnerOption[] = "folder-chooser-owner";

// The chosen folder; empty when cancelled, when the choice has no file-system path, or when the
// window closed (or its thread quit) while the chooser was out. Nothing when the chooser could
// not be started or no usable answer came back from it (a log line says why): the window says so.
std::optional<std::wstring> PickFolder(HWND owner);

// The chooser run: connects to the window's pipe `channel`, shows the dialog and writes the
// path (empty when cancelled) to the pipe. 0, or the Win32 error that kept the path from going.
// The dialog's menus and verbs act with this process's rights, so it is shown only by a process
// that holds no more than the desktop's shell: elevated while the shell is not, or runs as another
// user, or with either token unreadable (or no shell window at all, outside Wine), the run shows
// nothing, touches no pipe and ends with ERROR_ACCESS_DENIED.
DWORD RunFolderChooser(const std::wstring& channel, uint64_t owner);

struct FolderChooserSeams {
  // The dialog as shown in this process (the chooser run's, and a window's that is not elevated).
  static base::Seam<std::function<std::wstring(HWND owner)>>& Dialog();
  // The desktop shell's process's elevation and user, as ReadDesktopShellToken reads them (this
  // process's own elevation comes from ElevationSeams::ReadTokenElevation).
  static base::Seam<std::function<BOOL(DesktopShellToken* token)>>& ShellToken();
  // How long the started chooser may take to connect, and then the person to choose; the
  // chooser's end (a crash, a kill) ends the wait at once.
  static base::Seam<std::chrono::milliseconds>& ConnectWait();
  static base::Seam<std::chrono::milliseconds>& ChoiceWait();
};
