#pragma once
// Removing what a cancelled or failed new install left, through the store product's own
// uninstaller in forced cancel mode. The caller must have stopped the install engine first:
// the uninstaller deletes the folders the engine writes into.

// Starts "Uninstall.exe" of the engine component's folder without waiting. False when it is
// missing or did not start (both logged).
bool Uninstall();
