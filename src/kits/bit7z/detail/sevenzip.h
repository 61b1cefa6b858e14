#pragma once
// The library's interface declarations, taken from its source as a dependency's headers.

#include <windows.h>
#include <propidl.h>

#include "7zip/Archive/IArchive.h"
#include "7zip/IPassword.h"
#include "7zip/PropID.h"
