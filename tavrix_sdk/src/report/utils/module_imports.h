#pragma once
// The exported members can be the first code of this executable to run in a process that
// loaded it as a library. Some loaders (Wine's among them) neither relocate nor bind an
// executable in that case, and no loader runs its start-up code; this applies the relocations,
// fills the imports that are still unbound and builds the image's static objects. Safe to call
// from any thread, cheap after the first call, and a no-op in a started executable.

namespace tavrix {

void EnsureImportsResolved();

}  // namespace tavrix
