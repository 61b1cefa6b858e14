#pragma once
// The exported members can be the first code of this executable to run in a process that
// loaded it as a library. Some loaders (Wine's among them) neither relocate nor bind an
// executable in that case; this applies the relocations and fills the imports that are still
// unbound. Safe to call from any thread, cheap after the first call, and a no-op where the
// loader did its work.

namespace tavrix {

void EnsureImportsResolved();

}  // namespace tavrix
