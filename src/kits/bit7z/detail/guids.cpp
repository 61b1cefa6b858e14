// The interface ids of the library's headers are defined once, here.
#include <windows.h>
#include <propidl.h>

#define INITGUID
#include "7zip/Archive/IArchive.h"
#include "7zip/IPassword.h"
