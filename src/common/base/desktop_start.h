#pragma once
// Starting a program or opening a web page for the user from a process that may be elevated:
// the desktop's shell process starts it, so that it runs as the desktop's user and not as
// administrator. Not elevated, it is started the usual way (as this process's user). Elevated
// and the shell's process cannot start it (no shell, a system without the shell's automation),
// the start fails: it is never made as administrator. Every program started here gets its own
// folder as working folder, never this process's.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/seam.h"

struct DesktopStartRequest {
  std::wstring file;        // a program's full path, or a URL
  std::wstring parameters;
  std::wstring directory;   // the working folder of the started program
  uint8_t show = SW_SHOWNORMAL;
};

// How a start waits for the shell process's answer: `answered` is set once it has come.
// ERROR_SUCCESS when it came within `bound`, else the error the start ends with (ERROR_TIMEOUT
// when the bound ran out). A window's thread passes one that keeps its window's messages going.
using ShellAnswerWait = std::function<DWORD(HANDLE answered, std::chrono::milliseconds bound)>;

// 0 on success, else a Win32 error: ERROR_BAD_EXE_FORMAT (or GetBinaryTypeW's error) for a file
// that is no 32- or 64-bit Windows program, the shell's own error (ERROR_NOT_SUPPORTED when it
// gave none) when the shell's process did not start it, ERROR_TIMEOUT when the shell's process
// did not answer in time (or the error `wait` ended with), the usual start's when not elevated.
// `directory` empty: the program's own folder (for a URL, the folder of the program that opens
// it). `wait` empty: the calling thread simply blocks until the answer or the bound.
DWORD StartAsDesktopUser(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory,
                         uint8_t show, const ShellAnswerWait& wait = {});

// What the desktop shell's process runs as: its token's elevation, as ReadProcessTokenElevation
// reads it, and its user (TokenUser) as SID text.
struct DesktopShellToken {
  TOKEN_ELEVATION elevation{};
  std::wstring user;
};

// Reads the token of the desktop shell's process: the owner of the shell's window
// (GetShellWindow). Where the shell keeps none, the desktop its automation lists is taken only
// under Wine (whose shell keeps no shell window; the process StartAsDesktopUser asks, waited for
// as long as a start is): on Windows that automation is served by a process of the desktop's
// user, which could name any window, so no shell window there is no shell. FALSE with the error
// (ERROR_NOT_FOUND: no shell window) when there is no such window or its process or token
// cannot be read.
BOOL ReadDesktopShellToken(DesktopShellToken* token);

struct DesktopStartSeams {
  // Whether this process runs elevated (only then does the shell's process start programs).
  static base::Seam<std::function<bool()>>& Elevated();
  // Asks the desktop's shell process to start the request; an HRESULT.
  static base::Seam<std::function<HRESULT(const DesktopStartRequest&)>>& ThroughShell();
  // How long the shell's process may take to answer; after that the start is given up
  // (ERROR_TIMEOUT), as the shell may still start it.
  static base::Seam<std::chrono::milliseconds>& ShellWait();
  // The usual start from this process, used only when it is not elevated; 0 or a Win32 error.
  static base::Seam<std::function<DWORD(const DesktopStartRequest&)>>& Direct();
  // The shell's window (GetShellWindow), and the desktop window the shell's automation lists
  // (an HRESULT, the window in the argument); whether the program runs under Wine.
  static base::Seam<std::function<HWND()>>& ShellWindow();
  static base::Seam<std::function<HRESULT(HWND* window)>>& ListedDesktop();
  static base::Seam<std::function<bool()>>& UnderWine();
};
