/*
 * Implements the library's stream interfaces over Windows file handles. InFileStream keeps its own
 * position, so Seek is only arithmetic (plus a size query for FILE_END) and the handle is
 * positioned just before each ReadFile. OutFileStream instead moves the handle's own file pointer
 * through SeekHandle and writes wherever it points. Every QueryInterface adds a reference only
 * when it hands out a pointer.
 */
#include "bit7z/detail/streams.h"

#include <algorithm>
#include <cstdint>

namespace bit7z::detail {
namespace {

// HRESULT_FROM_WIN32(0) is S_OK, so a failing call that left no error code would look like
// success; E_FAIL keeps it a failure.
HRESULT LastError() {
  const DWORD error = ::GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

HRESULT SeekHandle(HANDLE file, Int64 offset, UInt32 origin, UInt64* position) {
  // `origin` goes straight to SetFilePointerEx, so values above FILE_END are refused here.
  if (origin > FILE_END) return STG_E_INVALIDFUNCTION;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER now;
  if (!::SetFilePointerEx(file, distance, &now, origin)) return LastError();
  if (position) *position = static_cast<UInt64>(now.QuadPart);
  return S_OK;
}

}  // namespace

STDMETHODIMP InFileStream::QueryInterface(REFIID iid, void** out) throw() {
  if (!out) return E_POINTER;
  // ISequentialInStream is a base of IInStream, so one cast serves IUnknown and both;
  // IStreamGetSize is a separate base and needs its own cast.
  if (iid == IID_IUnknown || iid == IID_ISequentialInStream || iid == IID_IInStream) {
    *out = static_cast<IInStream*>(this);
  } else if (iid == IID_IStreamGetSize) {
    *out = static_cast<IStreamGetSize*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The caller owns the reference taken here, as COM requires.
  AddRef();
  return S_OK;
}

Z7_COM7F_IMF(InFileStream::Read(void* data, UInt32 size, UInt32* processed)) {
  // Zeroed first so every failure path reports no bytes read.
  if (processed) *processed = 0;
  if (size == 0) return S_OK;
  // The stream's own position is set on the handle before every read. Not a read at an offset
  // (OVERLAPPED): under Wine that costs each read a request to the server for its completion.
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(position_);
  if (!::SetFilePointerEx(file_.get(), at, nullptr, FILE_BEGIN)) return LastError();
  DWORD done = 0;
  if (!::ReadFile(file_.get(), data, size, &done, nullptr)) return LastError();
  // At end of file `done` can be short: at position 90 of a 100-byte file, a 20-byte read gives 10
  // and leaves the position at 100.
  position_ += done;
  if (processed) *processed = done;
  return S_OK;
}

Z7_COM7F_IMF(InFileStream::Seek(Int64 offset, UInt32 origin, UInt64* position)) {
  Int64 base = 0;
  switch (origin) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = static_cast<Int64>(position_); break;
    case FILE_END: {
      LARGE_INTEGER size;
      if (!::GetFileSizeEx(file_.get(), &size)) return LastError();
      base = size.QuadPart;
      break;
    }
    default: return STG_E_INVALIDFUNCTION;
  }
  // A target before 0 is refused (base 10, offset -11), and a positive offset is checked before
  // adding so the sum cannot overflow. A target past the end is allowed, and a later read there
  // returns 0 bytes.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
    return HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK);
  }
  position_ = static_cast<UInt64>(base + offset);
  if (position) *position = position_;
  return S_OK;
}

Z7_COM7F_IMF(InFileStream::GetSize(UInt64* size)) {
  LARGE_INTEGER value;
  if (!::GetFileSizeEx(file_.get(), &value)) return LastError();
  *size = static_cast<UInt64>(value.QuadPart);
  return S_OK;
}

STDMETHODIMP OutFileStream::QueryInterface(REFIID iid, void** out) throw() {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_ISequentialOutStream || iid == IID_IOutStream) {
    *out = static_cast<IOutStream*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

Z7_COM7F_IMF(OutFileStream::Write(const void* data, UInt32 size, UInt32* processed)) {
  DWORD done = 0;
  const BOOL ok = ::WriteFile(file_, data, size, &done, nullptr);
  // `processed` is filled even when WriteFile fails, so a partial write is still reported.
  if (processed) *processed = done;
  return ok ? S_OK : LastError();
}

Z7_COM7F_IMF(OutFileStream::Seek(Int64 offset, UInt32 origin, UInt64* position)) {
  return SeekHandle(file_, offset, origin, position);
}

// SetEndOfFile cuts or extends at the current pointer, so the pointer goes to `size` first and is
// then restored, clamped to the new size: at 500, SetSize(200) leaves it at 200, while
// SetSize(800) leaves it at 500.
Z7_COM7F_IMF(OutFileStream::SetSize(UInt64 size)) {
  UInt64 current = 0;
  HRESULT hr = SeekHandle(file_, 0, FILE_CURRENT, &current);
  if (FAILED(hr)) return hr;
  hr = SeekHandle(file_, static_cast<Int64>(size), FILE_BEGIN, nullptr);
  if (FAILED(hr)) return hr;
  if (!::SetEndOfFile(file_)) return LastError();
  return SeekHandle(file_, static_cast<Int64>(std::min(current, size)), FILE_BEGIN, nullptr);
}

}  // namespace bit7z::detail
