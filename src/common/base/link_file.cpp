/*
 * Writes, removes and checks shell link files in a folder whose every level is opened with
 * HeldFolderChain::OpenFromRoot, with `create` false, so a missing level fails the call instead of
 * being made. A link object is first turned into bytes in memory through IPersistStream. Those
 * bytes are then written as a new file by one name in the held folder. Only a plain file already
 * at the name is removed first.
 */
#include "base/link_file.h"

#include <objbase.h>
#include <objidl.h>

#include <optional>
#include <string>

#include "base/held_chain.h"
#include "base/scoped_handle.h"

namespace base {
namespace {

// An empty optional (nothing at the name) is not plain, so PlainFileInFolder is false then.
bool IsPlain(const std::optional<EntryFacts>& facts) {
  return facts && !(facts->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// The link as the bytes of its file: the file format is what the object's stream holds.
HRESULT LinkBytes(IUnknown* link, std::string* bytes) {
  ComPtr<IPersistStream> persist;
  HRESULT hr = link->QueryInterface(IID_IPersistStream, persist.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<IStream> stream;
  // A null HGLOBAL with TRUE makes the stream allocate its own memory and free it when released.
  hr = ::CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
  if (FAILED(hr)) return hr;
  hr = persist->Save(stream.get(), TRUE);
  if (FAILED(hr)) return hr;
  STATSTG stat{};
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  // 64u << 20 is 67108864 bytes (64 MiB); a larger link is refused before any allocation, which
  // also keeps the size within the ULONG given to Read.
  if (stat.cbSize.QuadPart > (64u << 20)) return E_OUTOFMEMORY;
  bytes->assign(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
  LARGE_INTEGER start{};
  // Save leaves the seek pointer at the end of what it wrote, so it is rewound before reading the
  // bytes back.
  hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  ULONG got = 0;
  hr = stream->Read(bytes->data(), static_cast<ULONG>(bytes->size()), &got);
  if (FAILED(hr)) return hr;
  return got == bytes->size() ? S_OK : E_FAIL;
}

}  // namespace

HRESULT SaveShellLinkNoFollow(IUnknown* link, const std::wstring& folder, const std::wstring& name) {
  if (!link) return E_POINTER;
  std::string bytes;
  HRESULT hr = LinkBytes(link, &bytes);
  if (FAILED(hr)) return hr;
  HeldFolderChain chain;
  if (const DWORD error = chain.OpenFromRoot(folder, false); error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  // With nothing at the name this step is skipped and the file is written directly.
  if (const std::optional<EntryFacts> facts = chain.Facts(name)) {
    if (!IsPlain(facts)) return HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE);
    // Fails when the file stays, as when another process holds it without delete sharing;
    // WriteNewFile would then fail on the existing name anyway.
    if (!chain.RemoveTree(name)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  // Kept apart: the macro evaluates its argument twice.
  const DWORD written = chain.WriteNewFile(name, bytes);
  // HRESULT_FROM_WIN32(0) is S_OK.
  return HRESULT_FROM_WIN32(written);
}

bool RemoveFileInFolderNoFollow(const std::wstring& folder, const std::wstring& name) {
  HeldFolderChain chain;
  if (chain.OpenFromRoot(folder, false) != ERROR_SUCCESS) return false;
  return chain.RemoveTree(name);
}

bool PlainFileInFolder(const std::wstring& folder, const std::wstring& name) {
  HeldFolderChain chain;
  return chain.OpenFromRoot(folder, false) == ERROR_SUCCESS && IsPlain(chain.Facts(name));
}

}  // namespace base
