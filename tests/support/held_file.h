#pragma once
// Whether a file is held against change: another program could neither open it for writing
// (sharing everything, so only a holder's sharing refuses it), nor rename it, nor delete it.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace test {

// Use as EXPECT_TRUE(test::HeldAgainstChange(path)); the message names what went through.
inline ::testing::AssertionResult HeldAgainstChange(const std::filesystem::path& path) {
  std::string through;
  HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  if (writer != INVALID_HANDLE_VALUE) {
    ::CloseHandle(writer);
    through += " opened for writing;";
  } else if (const DWORD error = ::GetLastError(); error != ERROR_SHARING_VIOLATION) {
    through += " opening for writing failed with " + std::to_string(error) + ", not for sharing;";
  }
  const std::wstring moved = path.wstring() + L".moved";
  if (::MoveFileExW(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::MoveFileExW(moved.c_str(), path.c_str(), 0);
    through += " renamed;";
  }
  if (::DeleteFileW(path.c_str())) through += " deleted;";
  if (through.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path.string() << " is not held:" << through;
}

}  // namespace test
