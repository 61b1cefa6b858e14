/*
 * Packs files into a new archive through the library's writer. compressFiles turns named paths and
 * folders into SourceItem records, refusing a top-level link. compressHeldFiles describes handles
 * that are already open. Both then ask the library for a writer at the set level, and WriteArchive
 * hands the records to UpdateCallback, which answers the library's per-index questions about
 * properties and streams. Only compressFiles creates the output file itself: it removes what stood
 * at the name first and deletes a half-written archive on failure.
 */
#include "bit7z/bit_compressor.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/no_follow_tree.h"
#include "base/scoped_handle.h"
#include "bit7z/bit_exception.h"
#include "bit7z/detail/archive.h"
#include "bit7z/detail/com_object.h"
#include "bit7z/detail/streams.h"

namespace bit7z {
namespace {

using detail::ToUtf8;

// One entry to write. Describe fills `disk_path` and DescribeHeld fills `held`; the rest are the
// properties handed to the library.
struct SourceItem {
  std::wstring disk_path;
  HANDLE held = nullptr;  // the caller's open file, read instead of `disk_path`
  std::wstring archive_path;
  bool is_dir = false;
  uint64_t size = 0;
  DWORD attributes = 0;
  FILETIME ctime{}, atime{}, mtime{};
};

// Reads the entry's kind, size, attributes and three times from its path. A folder gets size 0.
SourceItem Describe(const std::wstring& disk_path, std::wstring archive_path) {
  // A link is never packed: it could lead to a file its planter cannot read.
  if (base::IsLink(base::PathAttributesNoFollow(disk_path))) {
    detail::Throw("refusing to pack a link: " + ToUtf8(disk_path), HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE));
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(disk_path.c_str(), GetFileExInfoStandard, &data)) {
    detail::Throw("cannot read " + ToUtf8(disk_path), detail::LastErrorResult());
  }
  SourceItem item;
  item.disk_path = disk_path;
  item.archive_path = std::move(archive_path);
  item.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The two 32-bit halves join into one size: high 1 and low 0 give 4294967296 bytes.
  item.size = item.is_dir ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  item.attributes = data.dwFileAttributes;
  item.ctime = data.ftCreationTime;
  item.atime = data.ftLastAccessTime;
  item.mtime = data.ftLastWriteTime;
  return item;
}

// Describes an open file by its handle, so the bytes packed are those of the file the caller
// opened, whatever its name now points to.
SourceItem DescribeHeld(const BitCompressor::HeldFile& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.file || !::GetFileInformationByHandle(file.file, &info)) {
    detail::Throw("cannot read " + ToUtf8(file.name), file.file ? detail::LastErrorResult() : E_HANDLE);
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    detail::Throw("refusing to pack what is not a plain file: " + ToUtf8(file.name), HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE));
  }
  // The name must be a single path component: not empty, no separator or drive colon, and not a
  // dot entry, so every held file lands at the archive root.
  if (file.name.empty() || file.name.find_first_of(L"\\/:") != std::wstring::npos || file.name == L"." || file.name == L"..") {
    detail::Throw("not one plain name: " + ToUtf8(file.name), HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME));
  }
  SourceItem item;
  item.held = file.file;
  item.archive_path = file.name;
  item.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  item.attributes = info.dwFileAttributes;
  item.ctime = info.ftCreationTime;
  item.atime = info.ftLastAccessTime;
  item.mtime = info.ftLastWriteTime;
  return item;
}

// A folder with everything below it; links inside it are stored as what they are, never followed.
void AddFolder(const std::wstring& disk_path, const std::wstring& archive_path, std::vector<SourceItem>* items) {
  WIN32_FIND_DATAW data;
  // Depth-first: each child is pushed before its own children, so a folder's entry always comes
  // before its contents. A failing first listing call throws.
  base::ScopedFindHandle find(::FindFirstFileW((disk_path + L"\\*").c_str(), &data));
  if (!find) detail::Throw("cannot list " + ToUtf8(disk_path), detail::LastErrorResult());
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // Entries carrying the reparse attribute are skipped before Describe sees them.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    const std::wstring child = disk_path + L"\\" + name;
    // Archive paths use backslashes and start at the top input's own name; for example, input
    // "D:\a" holding "b.txt" gives "a\b.txt".
    const std::wstring child_archive = archive_path + L"\\" + name;
    items->push_back(Describe(child, child_archive));
    if (items->back().is_dir) AddFolder(child, child_archive, items);
  } while (::FindNextFileW(find.get(), &data));
}

// Answers the library's per-item questions during UpdateItems. It borrows the item vector, which
// must outlive the call, and it keeps the first open failure so WriteArchive can report its real
// cause.
class UpdateCallback final : public IArchiveUpdateCallback, public ICryptoGetTextPassword2, public detail::RefCounted {
 public:
  explicit UpdateCallback(const std::vector<SourceItem>& items) : items_(items) {}

  STDMETHOD(QueryInterface)(REFIID iid, void** out) throw() override {
    if (!out) return E_POINTER;
    // IUnknown and IProgress are served through the IArchiveUpdateCallback base, which derives
    // from both.
    if (iid == IID_IUnknown || iid == IID_IProgress || iid == IID_IArchiveUpdateCallback) {
      *out = static_cast<IArchiveUpdateCallback*>(this);
    } else if (iid == IID_ICryptoGetTextPassword2) {
      *out = static_cast<ICryptoGetTextPassword2*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  BIT7Z_REFCOUNT_METHODS

  Z7_COM7F_IMF(SetTotal(UInt64)) override { return S_OK; }
  Z7_COM7F_IMF(SetCompleted(const UInt64*)) override { return S_OK; }
  // No password is defined, so nothing is encrypted.
  Z7_COM7F_IMF(CryptoGetTextPassword2(Int32* defined, BSTR* password)) override {
    *defined = 0;
    *password = nullptr;
    return S_OK;
  }

  // Every item is new data with new properties and no index in an old archive, since the output is
  // always a fresh file.
  Z7_COM7F_IMF(GetUpdateItemInfo(UInt32, Int32* new_data, Int32* new_props, UInt32* index_in_archive)) override {
    if (new_data) *new_data = 1;
    if (new_props) *new_props = 1;
    if (index_in_archive) *index_in_archive = static_cast<UInt32>(-1);
    return S_OK;
  }

  Z7_COM7F_IMF(GetProperty(UInt32 index, PROPID id, PROPVARIANT* value)) override {
    if (index >= items_.size()) return E_INVALIDARG;
    const SourceItem& item = items_[index];
    // VT_EMPTY is set first, so any property not handled below comes back as absent with S_OK.
    value->vt = VT_EMPTY;
    switch (id) {
      case kpidPath:
        value->vt = VT_BSTR;
        value->bstrVal = ::SysAllocStringLen(item.archive_path.data(), static_cast<UINT>(item.archive_path.size()));
        return value->bstrVal ? S_OK : E_OUTOFMEMORY;
      case kpidIsDir:
        value->vt = VT_BOOL;
        value->boolVal = item.is_dir ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      // No item is an anti-item (a deletion marker).
      case kpidIsAnti:
        value->vt = VT_BOOL;
        value->boolVal = VARIANT_FALSE;
        return S_OK;
      case kpidSize:
        value->vt = VT_UI8;
        value->uhVal.QuadPart = item.size;
        return S_OK;
      case kpidAttrib:
        value->vt = VT_UI4;
        value->ulVal = item.attributes;
        return S_OK;
      case kpidCTime:
        value->vt = VT_FILETIME;
        value->filetime = item.ctime;
        return S_OK;
      case kpidATime:
        value->vt = VT_FILETIME;
        value->filetime = item.atime;
        return S_OK;
      case kpidMTime:
        value->vt = VT_FILETIME;
        value->filetime = item.mtime;
        return S_OK;
      default:
        return S_OK;
    }
  }

  // A folder gets a null stream with S_OK. A held file is read through a duplicate handle, and a
  // named file is reopened at this moment.
  Z7_COM7F_IMF(GetStream(UInt32 index, ISequentialInStream** stream)) override {
    *stream = nullptr;
    if (index >= items_.size()) return E_INVALIDARG;
    const SourceItem& item = items_[index];
    if (item.is_dir) return S_OK;
    if (item.held) {
      // A copy of the caller's handle: the stream keeps its own position and closes only the copy.
      HANDLE copy = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), item.held, ::GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
        const HRESULT code = detail::LastErrorResult();
        // Only the first failure is kept; later ones return their code but leave the recorded
        // message unchanged.
        if (!failure_) failure_ = std::make_pair("cannot read " + ToUtf8(item.archive_path), code);
        return code;
      }
      *stream = new detail::InFileStream(base::ScopedHandle(copy));
      return S_OK;
    }
    // Opened as what the name is now, never through a link put there since it was listed.
    DWORD attributes = 0;
    // Write and delete sharing let others keep using the file while it is read; the attributes
    // reported by the open are checked next.
    base::ScopedHandle file = base::OpenNoFollow(item.disk_path, GENERIC_READ,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes);
    // Anything other than a plain file now at the name fails with ERROR_CANT_ACCESS_FILE, even
    // though the open worked.
    if (!file || !base::IsPlainFile(attributes)) {
      const HRESULT code = file ? HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE) : detail::LastErrorResult();
      if (!failure_) failure_ = std::make_pair("cannot read " + ToUtf8(item.disk_path), code);
      return code;
    }
    *stream = new detail::InFileStream(std::move(file));
    return S_OK;
  }

  Z7_COM7F_IMF(SetOperationResult(Int32)) override { return S_OK; }

  const std::optional<std::pair<std::string, HRESULT>>& failure() const { return failure_; }

 private:
  const std::vector<SourceItem>& items_;
  std::optional<std::pair<std::string, HRESULT>> failure_;
};

// The library's writer of `format` at compression `level`; throws when it has none or refuses
// the level. Asked for before anything is written, as the library would only find out half-way.
base::ComPtr<IOutArchive> MakeOutArchive(const Bit7zLibrary& lib, const BitInOutFormat& format, uint32_t level) {
  base::ComPtr<IOutArchive> archive;
  const GUID clsid = format.classId();
  HRESULT hr = lib.createObject(clsid, IID_IOutArchive, archive.put_void());
  if (FAILED(hr) || !archive) detail::Throw("the archive library cannot write the format", FAILED(hr) ? hr : E_NOINTERFACE);

  // A writer without ISetProperties keeps its own level; otherwise the level goes in as property
  // "x".
  if (auto properties = archive.As<ISetProperties>(IID_ISetProperties)) {
    const wchar_t* names[] = {L"x"};
    PROPVARIANT values[1];
    values[0].vt = VT_UI4;
    values[0].ulVal = level;
    hr = properties->SetProperties(names, values, 1);
    if (FAILED(hr)) detail::Throw("the archive library refused compression level " + std::to_string(level), hr);
  }
  return archive;
}

// Writes `items` with `archive` as a new archive into `out`; throws with the first failure.
void WriteArchive(base::ComPtr<IOutArchive> archive, const std::vector<SourceItem>& items, HANDLE out,
                  const std::string& out_name) {
  // Attach takes over each new object's first reference instead of adding another.
  auto stream = base::ComPtr<IOutStream>::Attach(new detail::OutFileStream(out));
  auto callback = base::ComPtr<UpdateCallback>::Attach(new UpdateCallback(items));
  const HRESULT hr = archive->UpdateItems(stream.get(), static_cast<UInt32>(items.size()), callback.get());
  // The stream and writer are released before the result is examined, so the library is done with
  // the output handle before compressFiles closes or deletes the file.
  stream.reset();
  archive.reset();
  // Any result other than S_OK fails, including S_FALSE, which is then reported as E_FAIL.
  if (hr != S_OK) {
    // The callback's recorded failure comes first: it names the source that could not be read,
    // where the library's code alone would only name the output.
    if (const auto& failure = callback->failure()) detail::Throw(failure->first, failure->second);
    detail::Throw("cannot write " + out_name, FAILED(hr) ? hr : E_FAIL);
  }
}

}  // namespace

// Every input is described, folders recursively, before anything is created, so an unreadable
// source or a top-level link fails with the output untouched.
void BitCompressor::compressFiles(const std::vector<std::wstring>& in_files, const std::wstring& out_archive) const {
  std::vector<SourceItem> items;
  for (const std::wstring& file : in_files) {
    std::wstring path = file;
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    const std::wstring name = std::filesystem::path(path).filename().wstring();
    items.push_back(Describe(path, name));
    if (items.back().is_dir) AddFolder(path, name, &items);
  }
  base::ComPtr<IOutArchive> archive = MakeOutArchive(lib_, format_, level_);

  // What stands at the name goes first (a link itself, never its target); then the archive
  // is made new, so a link planted in between makes the create fail instead of being written
  // through.
  const DWORD existing = base::PathAttributesNoFollow(out_archive);
  // A plain folder at the output name is refused; whatever else stands there is removed below.
  if (base::IsPlainFolder(existing)) {
    detail::Throw("a folder stands where the archive is to be written: " + ToUtf8(out_archive),
                  HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  }
  if (existing) {
    // A read-only attribute would make DeleteFileW fail, so it is cleared first; its own result is
    // not checked because the removal reports any failure.
    if (existing & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(out_archive.c_str(), FILE_ATTRIBUTE_NORMAL);
    const BOOL removed = (existing & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(out_archive.c_str())
                                                               : ::DeleteFileW(out_archive.c_str());
    if (!removed) detail::Throw("cannot replace " + ToUtf8(out_archive), detail::LastErrorResult());
  }
  // CREATE_NEW with no sharing: the create fails if anything appeared at the name since the
  // removal, and nobody else can open the archive while it is written.
  base::ScopedHandle out(::CreateFileW(out_archive.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out) detail::Throw("cannot create " + ToUtf8(out_archive), detail::LastErrorResult());
  // On a BitException the handle is closed first, because a file open without delete sharing
  // cannot be removed; then the partial archive is deleted and the error is rethrown.
  try {
    WriteArchive(std::move(archive), items, out.get(), ToUtf8(out_archive));
  } catch (const BitException&) {
    out.reset();
    ::DeleteFileW(out_archive.c_str());
    throw;
  }
}

// Works on open handles only. Each input is checked as a plain file with a one-component name, and
// the caller's output handle is written in place, neither created nor deleted here.
void BitCompressor::compressHeldFiles(const std::vector<HeldFile>& in_files, HANDLE out_archive) const {
  std::vector<SourceItem> items;
  items.reserve(in_files.size());
  for (const HeldFile& file : in_files) items.push_back(DescribeHeld(file));
  // The output handle is checked after the inputs, so a bad input is reported first; both a null
  // handle and INVALID_HANDLE_VALUE are rejected.
  if (!out_archive || out_archive == INVALID_HANDLE_VALUE) detail::Throw("no archive to write", E_HANDLE);
  WriteArchive(MakeOutArchive(lib_, format_, level_), items, out_archive, "the held archive");
}

}  // namespace bit7z
