#pragma once
// Start-up's hand-over of the skin to the window kit.

#include <windows.h>

// Gives the window kit the module, the module's folder as resource folder and zip resources;
// then the bytes of the module's resource "ZIPRES" 102 as the skin archive. Returns whether an
// archive was handed over: a missing, empty or unreadable resource is passed over and the kit
// reads plain files from the folder.
bool SetUpWindowSkin(HMODULE module);
