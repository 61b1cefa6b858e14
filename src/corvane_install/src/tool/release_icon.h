#pragma once
// Writes the program's own icon group out as an .ico file (for a newer installer that takes
// over and wants the same icon).

#include <windows.h>

#include <string>

// The executable's icon group 101 with its images, in the ICO layout, appended to `out`
// (front to back). Failures are logged; `out` then holds what could be written.
void ReleaseIconResource(std::string& out);
// The same for any module and group id (tests).
void ReleaseIconResource(std::string& out, HMODULE module, WORD group_id);
