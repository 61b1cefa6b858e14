#pragma once
// Writes the program's own icon group out as an .ico file (for a newer installer that takes
// over and wants the same icon).

#include <windows.h>

#include <ostream>

// The executable's icon group 101 with its images, in the ICO layout, into a binary stream
// (written front to back). Failures are logged; the stream then holds what could be written.
void ReleaseIconResource(std::ostream& out);
// The same for any module and group id (tests).
void ReleaseIconResource(std::ostream& out, HMODULE module, WORD group_id);
