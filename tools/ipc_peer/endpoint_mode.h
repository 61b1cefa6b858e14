#pragma once
// The peer program's endpoint mode: a scriptable stand-in for the store's processes.

namespace ipc_peer {

int RunEndpoint(int argc, char** argv);

}  // namespace ipc_peer
