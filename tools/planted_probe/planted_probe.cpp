// A library that tests plant where a program must never load a library from (beside a
// downloaded installer, say), under the name of one the program loads by name. When it is
// mapped it appends its own path and a newline to the file named by the environment variable
// CORVANE_PLANTED_RECORD, so the test sees that it was loaded. It exports nothing.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t record[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"CORVANE_PLANTED_RECORD", record, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  wchar_t self[MAX_PATH] = {};
  const DWORD self_length = ::GetModuleFileNameW(instance, self, MAX_PATH);
  // Only kernel32 under the loader lock: one append, no runtime.
  const HANDLE file = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  char line[MAX_PATH * 3 + 2] = {};
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, self, static_cast<int>(self_length), line, MAX_PATH * 3, nullptr, nullptr);
  if (bytes < 0) bytes = 0;
  line[bytes++] = '\n';
  DWORD written = 0;
  ::WriteFile(file, line, static_cast<DWORD>(bytes), &written, nullptr);
  ::CloseHandle(file);
  return TRUE;
}
