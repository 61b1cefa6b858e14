#pragma once
// Reference counting for the callback and stream objects handed to the library. Objects are
// created with one reference owned by the creator (a base::ComPtr).

#include <windows.h>

#include <atomic>

namespace bit7z::detail {

class RefCounted {
 protected:
  virtual ~RefCounted() = default;
  ULONG AddRefImpl() noexcept { return ++refs_; }
  ULONG ReleaseImpl() noexcept {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// For a class deriving from RefCounted and from the interfaces it lists in QueryInterface.
#define BIT7Z_REFCOUNT_METHODS                                                 \
  STDMETHOD_(ULONG, AddRef)() throw() override { return AddRefImpl(); }         \
  STDMETHOD_(ULONG, Release)() throw() override { return ReleaseImpl(); }

}  // namespace bit7z::detail
