#pragma once
// File streams in the library's stream interfaces, over Windows file handles.

#include <string>

#include "base/scoped_handle.h"
#include "bit7z/detail/com_object.h"
#include "bit7z/detail/sevenzip.h"

namespace bit7z::detail {

// Keeps a position of its own and puts it on the handle before every read, never reading from
// wherever the handle's file pointer was left: a stream over a duplicate of a handle the caller
// has read from (to check the file) still starts at 0. One reader at a time, as the library
// reads its streams.
class InFileStream final : public IInStream, public IStreamGetSize, public RefCounted {
 public:
  explicit InFileStream(base::ScopedHandle file) : file_(std::move(file)) {}

  STDMETHOD(QueryInterface)(REFIID iid, void** out) throw() override;
  BIT7Z_REFCOUNT_METHODS
  Z7_IFACE_COM7_IMP(ISequentialInStream)
  Z7_IFACE_COM7_IMP(IInStream)
  Z7_IFACE_COM7_IMP(IStreamGetSize)

 private:
  base::ScopedHandle file_;
  UInt64 position_ = 0;
};

// Sequential writes for extraction; the extractor keeps the handle to finish the file.
class OutFileStream final : public IOutStream, public RefCounted {
 public:
  explicit OutFileStream(HANDLE file) : file_(file) {}

  STDMETHOD(QueryInterface)(REFIID iid, void** out) throw() override;
  BIT7Z_REFCOUNT_METHODS
  Z7_IFACE_COM7_IMP(ISequentialOutStream)
  Z7_IFACE_COM7_IMP(IOutStream)

 private:
  HANDLE file_;  // not owned
};

}  // namespace bit7z::detail
