#pragma once
// One owner type for every kind of Windows handle the program holds, so that no error path
// has to remember which close call a handle needs.

#include <windows.h>
#include <winsvc.h>
#include <unknwn.h>

#include <utility>

namespace base {

// Owns one resource described by Traits: Traits::Invalid(), Traits::IsValid(v), Traits::Close(v).
template <typename T, typename Traits>
class ScopedResource {
 public:
  ScopedResource() noexcept : value_(Traits::Invalid()) {}
  explicit ScopedResource(T value) noexcept : value_(value) {}
  ~ScopedResource() { reset(); }
  ScopedResource(ScopedResource&& other) noexcept : value_(other.release()) {}
  ScopedResource& operator=(ScopedResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedResource(const ScopedResource&) = delete;
  ScopedResource& operator=(const ScopedResource&) = delete;

  T get() const noexcept { return value_; }
  bool valid() const noexcept { return Traits::IsValid(value_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  T release() noexcept { return std::exchange(value_, Traits::Invalid()); }
  void reset(T value = Traits::Invalid()) noexcept {
    T old = std::exchange(value_, value);
    if (Traits::IsValid(old)) Traits::Close(old);
  }
  // For out-parameters: closes what is held and hands out the slot to fill.
  T* put() noexcept {
    reset();
    return &value_;
  }

 private:
  T value_;
};

struct KernelHandleTraits {
  // CreateFile answers INVALID_HANDLE_VALUE, most other calls NULL: both mean "none".
  static HANDLE Invalid() noexcept { return nullptr; }
  static bool IsValid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) noexcept { ::CloseHandle(h); }
};

struct RegKeyTraits {
  static HKEY Invalid() noexcept { return nullptr; }
  static bool IsValid(HKEY h) noexcept { return h != nullptr; }
  static void Close(HKEY h) noexcept { ::RegCloseKey(h); }
};

struct ServiceHandleTraits {
  static SC_HANDLE Invalid() noexcept { return nullptr; }
  static bool IsValid(SC_HANDLE h) noexcept { return h != nullptr; }
  static void Close(SC_HANDLE h) noexcept { ::CloseServiceHandle(h); }
};

struct ModuleTraits {
  static HMODULE Invalid() noexcept { return nullptr; }
  static bool IsValid(HMODULE h) noexcept { return h != nullptr; }
  static void Close(HMODULE h) noexcept { ::FreeLibrary(h); }
};

struct FindHandleTraits {
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) noexcept { ::FindClose(h); }
};

struct LocalMemoryTraits {
  static HLOCAL Invalid() noexcept { return nullptr; }
  static bool IsValid(HLOCAL h) noexcept { return h != nullptr; }
  static void Close(HLOCAL h) noexcept { ::LocalFree(h); }
};

using ScopedHandle = ScopedResource<HANDLE, KernelHandleTraits>;
using ScopedRegKey = ScopedResource<HKEY, RegKeyTraits>;
using ScopedServiceHandle = ScopedResource<SC_HANDLE, ServiceHandleTraits>;
using ScopedModule = ScopedResource<HMODULE, ModuleTraits>;
using ScopedFindHandle = ScopedResource<HANDLE, FindHandleTraits>;
using ScopedLocalMemory = ScopedResource<HLOCAL, LocalMemoryTraits>;

// A counted reference to a COM object.
template <typename T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes over a reference the caller already owns (as from CoCreateInstance).
  static ComPtr Attach(T* raw) noexcept {
    ComPtr p;
    p.ptr_ = raw;
    return p;
  }
  ComPtr(const ComPtr& other) noexcept : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  void reset() noexcept {
    if (T* old = std::exchange(ptr_, nullptr)) old->Release();
  }
  T* detach() noexcept { return std::exchange(ptr_, nullptr); }
  // For out-parameters of creation calls.
  T** put() noexcept {
    reset();
    return &ptr_;
  }
  void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

  template <typename U>
  ComPtr<U> As(REFIID iid) const noexcept {
    ComPtr<U> other;
    if (ptr_) ptr_->QueryInterface(iid, other.put_void());
    return other;
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace base
