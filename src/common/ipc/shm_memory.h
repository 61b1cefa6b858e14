#pragma once
// Named page-file-backed shared-memory segments ("<Global|Local>\__IPC_SHM__<name>").

#include <windows.h>

#include <cstddef>
#include <string>

#include "base/scoped_handle.h"

namespace ipc {

// "Global\" or "Local\".
const char* NamespacePrefix(bool global);

struct ShmId {
  base::ScopedHandle mapping;
  void* address = nullptr;
  size_t size = 0;
};

// Creates the segment, or opens the existing one of that name (which keeps its own size).
ShmId* acquire(const std::string& name, size_t size, bool global);
// Opens the segment only when it exists; null (without a line) when it does not.
ShmId* open_existing(const std::string& name, bool global);
// Maps the segment on first use; later calls return the recorded address and region size.
void* get_mem(ShmId* id, size_t* size);
int release(ShmId* id);

// Owner of one mapped segment.
class ShmHandle {
 public:
  explicit ShmHandle(bool global = false) : global_(global) {}
  ~ShmHandle() { Release(); }
  ShmHandle(const ShmHandle&) = delete;
  ShmHandle& operator=(const ShmHandle&) = delete;

  // True when the segment is mapped with at least `size` usable bytes. A segment that
  // already exists with fewer bytes is another layout (or a hostile squatter): it is let go.
  bool Acquire(const std::string& name, size_t size);
  bool Acquire(const std::string& name, size_t size, bool global);
  // The same for a segment that some other process must have created; never creates one.
  bool OpenExisting(const std::string& name, size_t size, bool global);
  void Release();

  void* address() const { return address_; }
  size_t size() const { return size_; }
  const std::string& name() const { return name_; }
  bool global() const { return global_; }
  bool valid() const { return address_ != nullptr; }

 private:
  bool Map(ShmId* id, const std::string& name, size_t size);

  bool global_;
  ShmId* id_ = nullptr;
  std::string name_;
  void* address_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ipc
