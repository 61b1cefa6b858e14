// The image's load-configuration structure. Windows reads its DependentLoadFlags word
// (mingw-w64's header still calls it Reserved1) when it resolves the executable's static
// imports: with LOAD_LIBRARY_SEARCH_SYSTEM32 there, a "version.dll" or "winhttp.dll" lying
// beside the installer (in Downloads, say) is never mapped into the elevated process.
//
// GNU ld neither points the load-config directory at this symbol nor knows the flags word, so
// tools/pe/set_load_config.py does both after the link (corvane_ship_executable); the link
// requires the symbol, and the step fails the build when it cannot find it.
#include <windows.h>

extern "C" const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),  // Size: through SEHandlerCount, which covers the flags word
};
