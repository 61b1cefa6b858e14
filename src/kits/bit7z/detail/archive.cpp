#include "bit7z/detail/archive.h"

#include "bit7z/bit_exception.h"
#include "bit7z/detail/com_object.h"
#include "bit7z/detail/streams.h"

namespace bit7z::detail {
namespace {

constexpr UInt32 kDecodeThreads = 3;

class OpenCallback final : public IArchiveOpenCallback, public ICryptoGetTextPassword, public RefCounted {
 public:
  explicit OpenCallback(PasswordSource* password) : password_(password) {}

  STDMETHOD(QueryInterface)(REFIID iid, void** out) throw() override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IArchiveOpenCallback) {
      *out = static_cast<IArchiveOpenCallback*>(this);
    } else if (iid == IID_ICryptoGetTextPassword) {
      *out = static_cast<ICryptoGetTextPassword*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  BIT7Z_REFCOUNT_METHODS
  Z7_COM7F_IMF(SetTotal(const UInt64*, const UInt64*)) override { return S_OK; }
  Z7_COM7F_IMF(SetCompleted(const UInt64*, const UInt64*)) override { return S_OK; }
  Z7_COM7F_IMF(CryptoGetTextPassword(BSTR* password)) override { return password_->Answer(password); }

 private:
  PasswordSource* password_;
};

}  // namespace

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                          nullptr);
  }
  return out;
}

HRESULT LastErrorResult() {
  const DWORD error = ::GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

void Throw(const std::string& message, HRESULT code) { throw BitException(message, code); }

base::ScopedHandle OpenForRead(const std::wstring& path, DWORD share) {
  return base::ScopedHandle(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

HRESULT PasswordSource::Answer(BSTR* out) {
  if (!out) return E_POINTER;
  if (password.empty()) {
    asked_without_password = true;
    return E_ABORT;
  }
  *out = ::SysAllocStringLen(password.data(), static_cast<UINT>(password.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

namespace {

base::ComPtr<IInArchive> OpenArchiveStream(const Bit7zLibrary& lib, const BitInFormat& format, base::ScopedHandle file,
                                           const std::wstring& path, PasswordSource* password) {
  auto stream = base::ComPtr<IInStream>::Attach(new InFileStream(std::move(file)));

  base::ComPtr<IInArchive> archive;
  const GUID clsid = format.classId();
  HRESULT hr = lib.createObject(clsid, IID_IInArchive, archive.put_void());
  if (FAILED(hr) || !archive) Throw("the archive library has no handler for the format", FAILED(hr) ? hr : E_NOINTERFACE);

  // Every decoding thread brings buffers of its own (about 3.3 MB), so the memory an extraction
  // takes grows with the thread count. A 22 MB archive of 65 MB unpacked took 0.44 s with two
  // threads, 0.30 s with four and no less with eight; with three the installer's peak working
  // set stays about at its 64 MB goal, four took it past. Set before the archive is opened; a
  // library that refuses it keeps its own default.
  if (auto properties = archive.As<ISetProperties>(IID_ISetProperties)) {
    const wchar_t* names[] = {L"mt"};
    PROPVARIANT values[1];
    values[0].vt = VT_UI4;
    values[0].ulVal = kDecodeThreads;
    properties->SetProperties(names, values, 1);
  }

  auto callback = base::ComPtr<IArchiveOpenCallback>::Attach(new OpenCallback(password));
  // The archive must start at the beginning of the file; nothing is searched for further on.
  const UInt64 max_start = 0;
  hr = archive->Open(stream.get(), &max_start, callback.get());
  if (hr == S_OK) return archive;
  if (password->asked_without_password) Throw("the archive's names are encrypted and no password was given: " + ToUtf8(path), E_ABORT);
  if (hr == S_FALSE) Throw("not an archive of the expected format, or its headers are damaged: " + ToUtf8(path), E_FAIL);
  Throw("cannot open archive " + ToUtf8(path), hr);
}

}  // namespace

base::ComPtr<IInArchive> OpenArchive(const Bit7zLibrary& lib, const BitInFormat& format, const std::wstring& path,
                                     PasswordSource* password) {
  base::ScopedHandle file = OpenForRead(path, FILE_SHARE_READ);
  if (!file) Throw("cannot open archive " + ToUtf8(path), LastErrorResult());
  return OpenArchiveStream(lib, format, std::move(file), path, password);
}

base::ComPtr<IInArchive> OpenArchive(const Bit7zLibrary& lib, const BitInFormat& format, HANDLE file,
                                     const std::wstring& name, PasswordSource* password) {
  // The same open file, not the same name: what the caller checked on its handle is what is
  // read. (Not ReOpenFile: Wine opens the name again there.) The stream keeps a position of its
  // own, so wherever the caller's reads left the shared file pointer the archive starts at 0.
  base::ScopedHandle own;
  if (!::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), own.put(), 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    Throw("cannot read archive " + ToUtf8(name), LastErrorResult());
  }
  return OpenArchiveStream(lib, format, std::move(own), name, password);
}

std::wstring ItemString(IInArchive* archive, UInt32 index, PROPID id) {
  PropVariant value;
  if (archive->GetProperty(index, id, &value) != S_OK) return {};
  if (value.get().vt == VT_BSTR && value.get().bstrVal) return std::wstring(value.get().bstrVal, ::SysStringLen(value.get().bstrVal));
  return {};
}

bool ItemBool(IInArchive* archive, UInt32 index, PROPID id) {
  PropVariant value;
  if (archive->GetProperty(index, id, &value) != S_OK) return false;
  return value.get().vt == VT_BOOL && value.get().boolVal != VARIANT_FALSE;
}

std::optional<uint64_t> ItemNumber(IInArchive* archive, UInt32 index, PROPID id) {
  PropVariant value;
  if (archive->GetProperty(index, id, &value) != S_OK) return std::nullopt;
  switch (value.get().vt) {
    case VT_UI1: return value.get().bVal;
    case VT_UI2: return value.get().uiVal;
    case VT_UI4: return value.get().ulVal;
    case VT_UI8: return value.get().uhVal.QuadPart;
    default: return std::nullopt;
  }
}

std::optional<FILETIME> ItemTime(IInArchive* archive, UInt32 index, PROPID id) {
  PropVariant value;
  if (archive->GetProperty(index, id, &value) != S_OK || value.get().vt != VT_FILETIME) return std::nullopt;
  return value.get().filetime;
}

}  // namespace bit7z::detail
