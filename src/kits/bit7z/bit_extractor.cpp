#include "bit7z/bit_extractor.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/no_follow_tree.h"
#include "base/scoped_handle.h"
#include "bit7z/bit_exception.h"
#include "bit7z/detail/archive.h"
#include "bit7z/detail/com_object.h"
#include "bit7z/detail/entry_path.h"
#include "bit7z/detail/streams.h"

namespace bit7z {
namespace {

using detail::ToUtf8;

struct Entry {
  std::vector<std::wstring> parts;
  bool is_dir = false;
  std::optional<FILETIME> mtime;
  std::optional<uint64_t> attrib;
};

struct Failure {
  std::string message;
  HRESULT code = S_OK;
};

// Creates folders below the target one at a time. Every folder from the target down is held
// open without delete sharing for the whole extraction, so none of them can be renamed away
// and replaced by a link once checked; and each file's folders are checked again before the
// file is made, so nothing is written through a link or junction below the target.
class OutputTree {
 public:
  explicit OutputTree(std::wstring root) : root_(std::move(root)) {
    while (root_.size() > 3 && (root_.back() == L'\\' || root_.back() == L'/')) root_.pop_back();
  }

  // Parents are made as the caller named them; from the target down nothing may be a link.
  void CreateRoot() {
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    if (ec) {
      const HRESULT code = ec.category() == std::system_category() ? HRESULT_FROM_WIN32(static_cast<DWORD>(ec.value())) : E_FAIL;
      detail::Throw("cannot create folder " + ToUtf8(root_), code);
    }
    Hold(root_);
  }

  // Creates parts[0..count) below the root; answers the folder's full path. The target and
  // every folder on the way are checked on each call, never answered from an earlier check.
  std::wstring EnsureFolders(const std::vector<std::wstring>& parts, size_t count) {
    std::wstring path = root_;
    CheckHeld(root_);
    for (size_t i = 0; i < count; ++i) {
      path += L'\\';
      path += parts[i];
      if (held_.count(path)) {
        CheckHeld(path);
        continue;
      }
      if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        detail::Throw("cannot create folder " + ToUtf8(path), detail::LastErrorResult());
      }
      Hold(path);
    }
    return path;
  }

 private:
  static void CheckAttributes(const std::wstring& path, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      detail::Throw("a file stands where a folder is needed: " + ToUtf8(path), HRESULT_FROM_WIN32(ERROR_DIRECTORY));
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      detail::Throw("refusing to extract through a link: " + ToUtf8(path), HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE));
    }
  }

  void Hold(const std::wstring& path) {
    // The folder itself is opened, never what a link points to.
    base::ScopedHandle folder(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) detail::Throw("cannot inspect folder " + ToUtf8(path), detail::LastErrorResult());
    const auto it = held_.emplace(path, std::move(folder)).first;
    CheckHeld(it->first);
  }

  void CheckHeld(const std::wstring& path) {
    // The attributes alone: the whole record asks for the volume's serial number too, which
    // under Wine is a round trip to the mount manager's process on every file's every level.
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(held_.at(path).get(), FileBasicInfo, &info, sizeof(info))) {
      detail::Throw("cannot inspect folder " + ToUtf8(path), detail::LastErrorResult());
    }
    CheckAttributes(path, base::g_link_attributes.Get()(path, info.FileAttributes));
  }

  std::wstring root_;
  std::unordered_map<std::wstring, base::ScopedHandle> held_;
};

Failure ResultFailure(Int32 result, bool encrypted) {
  using namespace NArchive::NExtract::NOperationResult;
  switch (result) {
    case kUnsupportedMethod: return {"unsupported compression method", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)};
    case kCRCError:
      return {encrypted ? "CRC mismatch (wrong password?)" : "CRC mismatch", HRESULT_FROM_WIN32(ERROR_CRC)};
    case kDataError:
      return {encrypted ? "data error (wrong password?)" : "data error", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)};
    case kUnavailable: return {"data unavailable", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)};
    case kUnexpectedEnd: return {"unexpected end of the archive", HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)};
    case kDataAfterEnd: return {"data after the end of the archive", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)};
    case kIsNotArc: return {"not an archive", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)};
    case kHeadersError: return {"damaged archive headers", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)};
    case kWrongPassword: return {"wrong password", HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD)};
    default: return {"extraction error " + std::to_string(result), E_FAIL};
  }
}

class ExtractCallback final : public IArchiveExtractCallback, public ICryptoGetTextPassword, public detail::RefCounted {
 public:
  ExtractCallback(IInArchive* archive, const std::vector<Entry>& entries, OutputTree& tree, detail::PasswordSource& password,
                  BitExtractor::HeldFiles* held)
      : archive_(archive), entries_(entries), tree_(tree), password_(password), held_(held) {}

  STDMETHOD(QueryInterface)(REFIID iid, void** out) throw() override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IProgress || iid == IID_IArchiveExtractCallback) {
      *out = static_cast<IArchiveExtractCallback*>(this);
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

  Z7_COM7F_IMF(SetTotal(UInt64)) override { return S_OK; }
  Z7_COM7F_IMF(SetCompleted(const UInt64*)) override { return S_OK; }
  Z7_COM7F_IMF(CryptoGetTextPassword(BSTR* password)) override { return password_.Answer(password); }

  Z7_COM7F_IMF(GetStream(UInt32 index, ISequentialOutStream** out, Int32 mode)) override {
    *out = nullptr;
    if (mode != NArchive::NExtract::NAskMode::kExtract) return S_OK;
    if (index >= entries_.size()) return Fail({"entry index out of range", E_INVALIDARG});
    try {
      const Entry& entry = entries_[index];
      if (entry.is_dir) {
        tree_.EnsureFolders(entry.parts, entry.parts.size());
        return S_OK;
      }
      const std::wstring folder = tree_.EnsureFolders(entry.parts, entry.parts.size() - 1);
      const std::wstring path = folder + L'\\' + entry.parts.back();
      // CREATE_NEW: whatever stands at the name, a link too, makes the open fail instead of
      // being followed. Only then is the name looked at (most names are new in a new folder):
      // a plain file of an earlier entry goes, anything else refuses the entry.
      base::ScopedHandle file = CreateNew(path);
      const DWORD error = file ? ERROR_SUCCESS : ::GetLastError();
      // A folder at the name may also answer "access denied".
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
        RemoveExisting(path);
        file = CreateNew(path);
      }
      if (!file) return Fail({"cannot create " + ToUtf8(path), detail::LastErrorResult()});
      current_file_ = std::move(file);
      current_path_ = path;
      current_index_ = index;
      *out = new detail::OutFileStream(current_file_.get());
      return S_OK;
    } catch (const BitException& e) {
      return Fail({e.what(), e.hresultCode()});
    }
  }

  Z7_COM7F_IMF(PrepareOperation(Int32)) override { return S_OK; }

  Z7_COM7F_IMF(SetOperationResult(Int32 result)) override {
    const bool had_file = static_cast<bool>(current_file_);
    const Entry* entry = had_file ? &entries_[current_index_] : nullptr;
    if (result == NArchive::NExtract::NOperationResult::kOK) {
      if (had_file) {
        if (entry->mtime) ::SetFileTime(current_file_.get(), nullptr, nullptr, &*entry->mtime);
        // Set on the handle: the name may no longer lead to this file once it is closed.
        const DWORD keep = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
        if (entry->attrib && (*entry->attrib & keep)) {
          FILE_BASIC_INFO basic{};
          basic.FileAttributes = static_cast<DWORD>(*entry->attrib) & keep;
          ::SetFileInformationByHandle(current_file_.get(), FileBasicInfo, &basic, sizeof(basic));
        }
        if (auto slot = HeldSlot(*entry)) return KeepOpen(*slot);
        current_file_.reset();
      }
      return S_OK;
    }
    // A file whose data failed its check must not stay behind looking complete.
    std::string name;
    if (had_file) {
      current_file_.reset();
      ::DeleteFileW(current_path_.c_str());
      name = ToUtf8(current_path_);
    }
    const bool encrypted = had_file && detail::ItemBool(archive_, current_index_, kpidEncrypted);
    Failure failure = ResultFailure(result, encrypted || !password_.password.empty());
    if (!name.empty()) failure.message += ": " + name;
    return Fail(std::move(failure));
  }

  const std::optional<Failure>& failure() const { return failure_; }

  // After an aborted run: the file being written is incomplete.
  void DiscardOpenFile() {
    if (!current_file_) return;
    current_file_.reset();
    ::DeleteFileW(current_path_.c_str());
  }

 private:
  static base::ScopedHandle CreateNew(const std::wstring& path) {
    return base::ScopedHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
  }

  static void RemoveExisting(const std::wstring& path) {
    const DWORD attributes = base::PathAttributesNoFollow(path);
    if (attributes == 0) return;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      detail::Throw("a folder or link stands where a file is needed: " + ToUtf8(path), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    }
    // A later entry of the same name replaces the earlier file; deleting a name (also a link's)
    // never touches what it points to.
    if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!::DeleteFileW(path.c_str())) detail::Throw("cannot replace " + ToUtf8(path), detail::LastErrorResult());
  }

  base::ScopedHandle* HeldSlot(const Entry& entry) {
    if (!held_) return nullptr;
    std::wstring name;
    for (const std::wstring& part : entry.parts) name += (name.empty() ? L"" : L"\\") + part;
    for (auto& [key, handle] : *held_) {
      if (::CompareStringOrdinal(key.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) return &handle;
    }
    return nullptr;
  }

  // Trades the write handle for a read handle that shares reading only, and makes sure it is
  // the very file that was written (nothing could open it in between but under our name).
  HRESULT KeepOpen(base::ScopedHandle& slot) {
    BY_HANDLE_FILE_INFORMATION written{};
    const bool known = ::GetFileInformationByHandle(current_file_.get(), &written) != 0;
    current_file_.reset();
    base::ScopedHandle read(::CreateFileW(current_path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION now{};
    if (!known || !read || !::GetFileInformationByHandle(read.get(), &now) ||
        now.dwVolumeSerialNumber != written.dwVolumeSerialNumber || now.nFileIndexHigh != written.nFileIndexHigh ||
        now.nFileIndexLow != written.nFileIndexLow || (now.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return Fail({"cannot hold " + ToUtf8(current_path_), read ? HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE) : detail::LastErrorResult()});
    }
    slot = std::move(read);
    return S_OK;
  }

  HRESULT Fail(Failure failure) {
    if (!failure_) failure_ = std::move(failure);
    return E_ABORT;
  }

  IInArchive* archive_;
  const std::vector<Entry>& entries_;
  OutputTree& tree_;
  detail::PasswordSource& password_;
  BitExtractor::HeldFiles* held_;
  base::ScopedHandle current_file_;
  std::wstring current_path_;
  UInt32 current_index_ = 0;
  std::optional<Failure> failure_;
};

void ExtractOpened(const base::ComPtr<IInArchive>& archive, const std::wstring& in_archive, const std::wstring& out_dir,
                   BitExtractor::HeldFiles* held, detail::PasswordSource& password) {
  UInt32 count = 0;
  HRESULT hr = archive->GetNumberOfItems(&count);
  if (FAILED(hr)) detail::Throw("cannot count the entries of " + ToUtf8(in_archive), hr);

  // Every name is checked before the first byte is written.
  std::vector<Entry> entries(count);
  for (UInt32 i = 0; i < count; ++i) {
    const std::wstring name = detail::ItemString(archive.get(), i, kpidPath);
    if (detail::ItemBool(archive.get(), i, kpidIsAltStream)) {
      detail::Throw("refusing entry \"" + ToUtf8(name) + "\": alternate data stream", HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
    }
    if (auto reason = detail::CheckEntryPath(name, &entries[i].parts)) {
      detail::Throw("refusing entry \"" + ToUtf8(name) + "\": " + *reason, HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
    }
    entries[i].is_dir = detail::ItemBool(archive.get(), i, kpidIsDir);
    entries[i].mtime = detail::ItemTime(archive.get(), i, kpidMTime);
    entries[i].attrib = detail::ItemNumber(archive.get(), i, kpidAttrib);
  }

  if (held) {
    for (auto& [name, handle] : *held) handle.reset();
  }
  OutputTree tree(out_dir);
  tree.CreateRoot();
  auto callback = base::ComPtr<ExtractCallback>::Attach(new ExtractCallback(archive.get(), entries, tree, password, held));
  hr = archive->Extract(nullptr, static_cast<UInt32>(-1), 0, callback.get());
  callback->DiscardOpenFile();
  if (const auto& failure = callback->failure()) detail::Throw(failure->message, failure->code);
  if (password.asked_without_password) {
    detail::Throw("the archive is encrypted and no password was given: " + ToUtf8(in_archive),
                  HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD));
  }
  if (hr != S_OK) detail::Throw("extraction of " + ToUtf8(in_archive) + " failed", FAILED(hr) ? hr : E_FAIL);
}

}  // namespace

void BitExtractor::extract(const std::wstring& in_archive, const std::wstring& out_dir, HeldFiles* held) const {
  detail::PasswordSource password{password_};
  base::ComPtr<IInArchive> archive = detail::OpenArchive(lib_, format_, in_archive, &password);
  ExtractOpened(archive, in_archive, out_dir, held, password);
}

void BitExtractor::extract(HANDLE in_archive, const std::wstring& archive_name, const std::wstring& out_dir,
                           HeldFiles* held) const {
  detail::PasswordSource password{password_};
  base::ComPtr<IInArchive> archive = detail::OpenArchive(lib_, format_, in_archive, archive_name, &password);
  ExtractOpened(archive, archive_name, out_dir, held, password);
}

}  // namespace bit7z
