#pragma once
// Chunks this process filled. A chunk storage lives only while some process maps it, so a
// sender that exits at once can take its large message with it; shutdown waits for them.

#include <cstdint>
#include <string>

namespace ipc {

void RememberSentChunk(int32_t id, uint64_t size, const std::string& channel, bool global);
// Waits up to `ms` until every remembered chunk has been released by its receivers or its
// channel has no receiver left; true when none is outstanding.
bool WaitForSentChunks(uint32_t ms);
size_t OutstandingSentChunks();

}  // namespace ipc
