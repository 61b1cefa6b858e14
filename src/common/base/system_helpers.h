#pragma once
// Small Windows utilities called from everywhere: text conversion, the executable's
// own path, files and folders, resources, elevation and privileges.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/seam.h"

// Text
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
std::string WideToAnsi(std::wstring_view text);
std::string BytesToHex(const void* bytes, size_t count);
std::string UrlEncode(std::string_view text);

// Files and the executable
std::wstring GetExePath();
std::wstring GetExeName();
bool FileExists(const std::wstring& path);
// True when `path` is a folder afterwards (created with its parents when missing); false
// when something else, such as a file, holds the name.
bool EnsureDirectory(const std::wstring& path);
// Writes resource `name` of `type` from `module` to `path`; 0 on success, else a Win32 error.
DWORD ReleaseResourceToFile(HMODULE module, LPCWSTR name, const std::wstring& path, LPCWSTR type);
// Writes all of `bytes` at the position of the open `file`, in pieces the system accepts; 0 on
// success, else a Win32 error (ERROR_WRITE_FAULT when the system stops taking bytes).
DWORD WriteAllBytes(HANDLE file, std::string_view bytes);
// Replaces the content of `path` (created when missing) with `bytes`; 0 on success, else a
// Win32 error. A short write is a failure.
DWORD WriteBytesToFile(const std::wstring& path, std::string_view bytes);
// Copies the content of `from` over `to` (created when missing). The source is read with full
// sharing, so a file another handle holds open for writing (a database) can be copied.
DWORD CopyFileContents(const std::wstring& from, const std::wstring& to);
// The same from a handle open for reading, read from its present position: for a source that
// had to be opened under other rights than the copy is written with.
DWORD CopyFileContentsFromHandle(HANDLE source, const std::wstring& to);
// The same into a file already open for writing, at both handles' present positions. With
// `written`, each piece is handed to it once written; it answers whether to go on (when not, the
// copy ends with ERROR_CANCELLED). A source longer than `max_bytes` ends it with
// ERROR_FILE_TOO_LARGE, nothing past the bound written (a sparse file may claim any length).
using CopiedPiece = std::function<bool(std::string_view piece)>;
DWORD CopyHandleContents(HANDLE source, HANDLE target, const CopiedPiece& written = {},
                         uint64_t max_bytes = UINT64_MAX);
std::string GetModuleVersion();

// Process and system
// Whether this process runs elevated. When its token cannot be read it counts as elevated (logged
// with the system's error): every elevated guard then stays on.
bool IsProcessElevated();
// Reads the elevation of `process`'s token (a handle with PROCESS_QUERY_LIMITED_INFORMATION): TRUE
// with `elevation` filled, or FALSE with the system's error as the thread's last error.
BOOL ReadProcessTokenElevation(HANDLE process, TOKEN_ELEVATION* elevation);
// Reads the user of `process`'s token (TokenUser) as SID text: TRUE with `sid` filled, or FALSE
// with the system's error as the thread's last error.
BOOL ReadProcessTokenUser(HANDLE process, std::wstring* sid);
struct ElevationSeams {
  // Reads this process's token's elevation as GetTokenInformation(TokenElevation) answers: TRUE
  // with `elevation` filled, or FALSE with the system's error as the thread's last error.
  static base::Seam<std::function<BOOL(TOKEN_ELEVATION* elevation)>>& ReadTokenElevation();
};
bool IsWindows7();
void SetPrivilege(bool enable, const std::wstring& name);
bool StopAndDeleteVtService();

class ScopedPrivilege {
 public:
  explicit ScopedPrivilege(std::wstring name) : name_(std::move(name)) {}
  ~ScopedPrivilege() { SetPrivilege(false, name_); }
  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;

 private:
  std::wstring name_;
};

namespace base::clipboard {

class ClipboardException : public std::exception {
 public:
  ClipboardException(std::string message, uint32_t error_code)
      : message_(std::move(message)), error_code_(error_code) {}
  ~ClipboardException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }
  uint32_t error_code() const { return error_code_; }

 private:
  std::string message_;
  uint32_t error_code_;
};

}  // namespace base::clipboard

// Undoes a half-done clipboard copy on its failure paths.
struct ClipboardGuard {
  bool opened = false;
  HGLOBAL memory = nullptr;
  ~ClipboardGuard() {
    if (opened) ::CloseClipboard();
    if (memory) ::GlobalFree(memory);
  }
};
