/*
 * Creates or opens named page-file-backed mappings in the Global or Local namespace, maps each one
 * once, and unmaps and closes it on release. ShmHandle owns one ShmId. Acquire and OpenExisting
 * first drop any segment already held, then Map obtains the address and rejects a region smaller
 * than the size asked for. The free functions report failures on stderr through ShmDiag, except
 * that open_existing stays silent when the segment is absent.
 */
#include "ipc/shm_memory.h"

#include "base/object_security.h"
#include "base/system_helpers.h"
#include "ipc/shm_diag.h"

namespace ipc {

const char* NamespacePrefix(bool global) { return global ? "Global\\" : "Local\\"; }

namespace {

std::wstring FullName(const std::string& name, bool global) {
  return Utf8ToWide(std::string(NamespacePrefix(global)) + "__IPC_SHM__" + name);
}

}  // namespace

ShmId* acquire(const std::string& name, size_t size, bool global) {
  if (name.empty()) {
    ShmDiag(DiagStream::kStderr, "fail acquire: name is empty\n");
    return nullptr;
  }
  const std::wstring full = FullName(name, global);
  // A mapping that exists is opened with the peer's rights only: creating over it would ask for
  // all rights, which its descriptor gives the desktop's session no more. Between a failed open
  // and the create another process may make it: then open again.
  base::SharedObjectSecurity security(base::SharedObjectKind::kMapping);
  const DWORD access = base::SharedObjectPeerAccess(base::SharedObjectKind::kMapping);
  base::ScopedHandle mapping;
  DWORD error = ERROR_SUCCESS;
  // At most three rounds. An open error other than not-found ends the loop, and so does any create
  // result other than access-denied. A successful create also ends it, because the mapping is then
  // set.
  for (int attempt = 0; attempt < 3 && !mapping; ++attempt) {
    mapping.reset(::OpenFileMappingW(access, FALSE, full.c_str()));
    if (mapping) break;
    error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) break;
    mapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, security.get(), SEC_COMMIT | PAGE_READWRITE, 0,
                                       static_cast<DWORD>(size), full.c_str()));
    if (!mapping) error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED) break;
  }
  if (!mapping) {
    ShmDiag(DiagStream::kStderr, "fail CreateFileMapping/OpenFileMapping[%d]: %s\n", static_cast<int>(error),
            name.c_str());
    return nullptr;
  }
  auto* id = new ShmId;
  id->mapping = std::move(mapping);
  return id;
}

ShmId* open_existing(const std::string& name, bool global) {
  if (name.empty()) return nullptr;
  base::ScopedHandle mapping(::OpenFileMappingW(base::SharedObjectPeerAccess(base::SharedObjectKind::kMapping), FALSE,
                                                FullName(name, global).c_str()));
  if (!mapping) return nullptr;
  auto* id = new ShmId;
  id->mapping = std::move(mapping);
  return id;
}

void* get_mem(ShmId* id, size_t* size) {
  if (!id) {
    ShmDiag(DiagStream::kStderr, "fail get_mem: invalid id (null)\n");
    return nullptr;
  }
  if (!id->mapping) {
    ShmDiag(DiagStream::kStderr, "fail to_mem: invalid id (h = null)\n");
    return nullptr;
  }
  if (!id->address) {
    // Length 0 maps the whole segment, so an opened segment keeps the size its creator gave it.
    void* address = ::MapViewOfFile(id->mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (!address) {
      ShmDiag(DiagStream::kStderr, "fail MapViewOfFile[%d]\n", static_cast<int>(::GetLastError()));
      return nullptr;
    }
    MEMORY_BASIC_INFORMATION info = {};
    if (::VirtualQuery(address, &info, sizeof(info)) == 0) {
      ShmDiag(DiagStream::kStderr, "fail VirtualQuery[%d]\n", static_cast<int>(::GetLastError()));
      ::UnmapViewOfFile(address);
      return nullptr;
    }
    id->address = address;
    // The recorded size is the page-rounded region. A segment created for 100 bytes reports 4096
    // with 4 KiB pages, and that is the value Map compares against.
    id->size = info.RegionSize;
  }
  if (size) *size = id->size;
  return id->address;
}

int release(ShmId* id) {
  if (!id) {
    ShmDiag(DiagStream::kStderr, "fail release: invalid id (null)\n");
    return -1;
  }
  // Problems here are only logged. The handle is still closed, the id deleted, and 0 returned.
  if (id->address && id->size) {
    ::UnmapViewOfFile(id->address);
  } else {
    ShmDiag(DiagStream::kStderr, "fail release: invalid id (mem = %p, size = %zd)\n", id->address,
            static_cast<ptrdiff_t>(id->size));
  }
  if (id->mapping) {
    id->mapping.reset();
  } else {
    ShmDiag(DiagStream::kStderr, "fail release: invalid id (h = null)\n");
  }
  delete id;
  return 0;
}

// Uses the namespace set at construction or by the last three-argument call.
bool ShmHandle::Acquire(const std::string& name, size_t size) { return Acquire(name, size, global_); }

bool ShmHandle::Acquire(const std::string& name, size_t size, bool global) {
  Release();
  global_ = global;
  name_ = name;
  return Map(acquire(name, size, global), name, size);
}

bool ShmHandle::OpenExisting(const std::string& name, size_t size, bool global) {
  Release();
  global_ = global;
  name_ = name;
  return Map(open_existing(name, global), name, size);
}

bool ShmHandle::Map(ShmId* id, const std::string& name, size_t size) {
  id_ = id;
  if (!id_) return false;
  size_t mapped = 0;
  address_ = get_mem(id_, &mapped);
  // A segment that already exists under this name keeps its size. If it maps 4096 bytes and 8192
  // were asked for, it is let go and false is returned.
  if (address_ && mapped < size) {
    ReportPeerFault(PeerFault::kUndersizedSegment, "fail acquire: segment %s holds %zd bytes, needs %zd\n",
                    name.c_str(), static_cast<ptrdiff_t>(mapped), static_cast<ptrdiff_t>(size));
    Release();
    name_ = name;
    return false;
  }
  size_ = mapped;
  return address_ != nullptr;
}

void ShmHandle::Release() {
  // Safe to call repeatedly, since id_ is nulled after the first release.
  if (id_) release(id_);
  id_ = nullptr;
  address_ = nullptr;
  size_ = 0;
}

}  // namespace ipc
