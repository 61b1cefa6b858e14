#pragma once
// SHA-256 digests of open files, written as 64 lower-case hex digits.

#include <windows.h>

#include <string>

namespace base {

// The digest of the whole file behind `file`, read from its start. Empty, with the cause in
// `error` (the read's error code, or BCrypt's status when its SHA-256 fails), when the digest
// cannot be made or a read fails before the end: a digest of part of the file would pass for
// the whole.
std::string HandleSha256(HANDLE file, DWORD& error);

}  // namespace base
