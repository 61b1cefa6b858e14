#include "slice_transfer.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/held_chain.h"
#include "base/scoped_handle.h"
#include "index_file.h"

namespace teemo::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Every connection holds its slice buffer and curl's receive buffer for the whole transfer, so
// these sizes add up per connection in the process's peak memory. A quarter MiB per write and
// 64 KiB per receive keep a local link's full speed; larger ones only cost memory.
constexpr int64_t kMinBufferBytes = 128 * 1024;
constexpr int64_t kMaxBufferBytes = 256 * 1024;
constexpr long kReceiveBuffer = 64 * 1024;
// Failed connections of one slice in a row without a byte of progress before the transfer
// gives up; progress starts the count again. A server that serves no ranges restarts from
// zero each time, so there every failure counts.
constexpr int kMaxSliceFailures = 3;
constexpr size_t kMaxIndexBytes = 256 * 1024;
constexpr auto kIndexSaveInterval = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr long kIdleConnectionsKept = 1;

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// The size of an open file; -1 when unreadable.
int64_t FileSize(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return -1;
  return size.QuadPart;
}

std::optional<std::string> ReadSmallFile(const base::HeldFolderChain& folder, const std::wstring& name) {
  base::ScopedHandle file = folder.OpenExistingFile(name, GENERIC_READ, FILE_SHARE_READ);
  if (!file) return std::nullopt;
  const int64_t size = FileSize(file.get());
  if (size < 0 || static_cast<uint64_t>(size) > kMaxIndexBytes) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  DWORD read = 0;
  if (!text.empty() && (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr) ||
                        read != text.size())) {
    return std::nullopt;
  }
  return text;
}

bool WriteAt(HANDLE file, int64_t offset, const char* data, size_t size) {
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 64u * 1024 * 1024));
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, &at) || written == 0) return false;
    offset += written;
    data += written;
    size -= written;
  }
  return true;
}

// Replaces the index as a whole, so a crash leaves the old one or the new one. The new text is
// written to a file made new beside it and renamed over it, both in the held folder: whatever
// stands at either name (a link too) is replaced as itself, never written through.
bool SaveIndexFile(const base::HeldFolderChain& folder, const std::wstring& name, const IndexRecord& record) {
  const std::string text = FormatIndex(record);
  const std::wstring fresh = name + L".new";
  if (!folder.RemoveFile(fresh)) return false;
  base::ScopedHandle file = folder.CreateNewFile(fresh, GENERIC_WRITE | DELETE, 0);
  if (!file) return false;
  DWORD written = 0;
  if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    base::RemoveHeldEntry(file.get());
    return false;
  }
  if (base::RenameHeldEntry(file.get(), folder.folder(), name, true) != ERROR_SUCCESS) {
    base::RemoveHeldEntry(file.get());
    return false;
  }
  return true;
}

struct EasyTraits {
  static CURL* Invalid() noexcept { return nullptr; }
  static bool IsValid(CURL* c) noexcept { return c != nullptr; }
  static void Close(CURL* c) noexcept { curl_easy_cleanup(c); }
};
using EasyHandle = base::ScopedResource<CURL*, EasyTraits>;

}  // namespace

struct SliceTransfer::Impl {
  // kSize: the server's size is not the one the caller expects.
  enum class Failure { kNone, kTransient, kIdentity, kSize, kDisk };

  struct Slice {
    Impl* owner = nullptr;
    int64_t begin = 0;
    int64_t end = -1;  // inclusive; -1 while the size is unknown
    int64_t written = 0;
    int64_t flushed = 0;
    std::string buffer;
    EasyHandle easy;
    ResponseHeaders headers;
    bool checked = false;
    bool done = false;
    int failures = 0;
    int64_t written_at_attach = 0;
    Clock::time_point last_receive;
    Failure failure = Failure::kNone;

    int64_t length() const { return end < 0 ? -1 : end - begin + 1; }
    bool complete() const { return end >= 0 && written == length(); }
  };

  SliceTransfer& self;
  const TransferRequest& request;
  CURLM* multi;
  FileInfo info;
  base::ScopedHandle file;
  std::vector<std::unique_ptr<Slice>> slices;
  size_t buffer_cap = kMinBufferBytes;
  Result fatal = SUCCESSED;
  bool identity_broken = false;

  Impl(SliceTransfer& s, const TransferRequest& r, CURLM* m) : self(s), request(r), multi(m) {}

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    static_cast<Slice*>(user)->headers.Feed(data, size * count);
    return size * count;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    Slice& s = *static_cast<Slice*>(user);
    return s.owner->Receive(s, data, size * count);
  }

  // Another total than the file's: with a size the caller expects, that size is what is wrong.
  Failure OtherTotal() const { return request.expected_size >= 0 ? Failure::kSize : Failure::kIdentity; }

  // The first body bytes of a connection: is this the answer that was asked for, from the
  // same file?
  Failure CheckResponse(Slice& s) {
    long status = 0;
    curl_easy_getinfo(s.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    const std::string validator = s.headers.Validator();
    if (!info.validator.empty() && !validator.empty() && validator != info.validator) return Failure::kIdentity;
    if (info.ranges) {
      if (status == 416) return Failure::kIdentity;  // the file shrank
      if (status != 206) return Failure::kTransient;
      int64_t first = 0, last = 0, total = 0;
      if (!ParseContentRange(s.headers.content_range, first, last, total)) return Failure::kTransient;
      if (total >= 0 && total != info.size) return OtherTotal();
      if (first != s.begin + s.written || last != s.end) return Failure::kTransient;
      return Failure::kNone;
    }
    if (status != 200) return Failure::kTransient;
    if (info.size >= 0 && s.headers.content_length >= 0 && s.headers.content_length != info.size) {
      return OtherTotal();
    }
    return Failure::kNone;
  }

  size_t Receive(Slice& s, const char* data, size_t size) {
    if (!s.checked) {
      s.failure = CheckResponse(s);
      if (s.failure != Failure::kNone) return 0;
      s.checked = true;
    }
    // Whatever the slices say (a file of size 0 has a slice of unknown end), nothing is ever
    // written past the size the caller expects.
    if (request.expected_size >= 0 && s.begin + s.written + static_cast<int64_t>(size) > request.expected_size) {
      s.failure = Failure::kSize;
      return 0;
    }
    // More bytes than the slice holds: the server disagrees about the file.
    if (s.end >= 0 && s.written + static_cast<int64_t>(size) > s.length()) {
      s.failure = Failure::kIdentity;
      return 0;
    }
    s.buffer.append(data, size);
    s.written += static_cast<int64_t>(size);
    s.last_receive = Clock::now();
    self.downloaded_ += static_cast<int64_t>(size);
    self.received_ += static_cast<int64_t>(size);
    if (s.buffer.size() >= buffer_cap && !Flush(s)) {
      s.failure = Failure::kDisk;
      return 0;
    }
    return size;
  }

  bool Flush(Slice& s) {
    if (s.buffer.empty()) return true;
    if (!WriteAt(file.get(), s.begin + s.flushed, s.buffer.data(), s.buffer.size())) return false;
    s.flushed += static_cast<int64_t>(s.buffer.size());
    s.buffer.clear();
    return true;
  }

  bool FlushAll() {
    bool ok = true;
    for (auto& s : slices) ok = Flush(*s) && ok;
    return ok;
  }

  IndexRecord MakeRecord() const {
    IndexRecord record{request.url, info.size, info.validator, {}};
    for (const auto& s : slices) record.slices.push_back({s->begin, s->end, s->flushed});
    return record;
  }

  Result Attach(Slice& s) {
    EasyHandle easy(curl_easy_init());
    if (!easy) return INIT_CURL_FAILED;
    CURL* c = easy.get();
    s.headers.Reset();
    s.checked = false;
    s.failure = Failure::kNone;
    s.written_at_attach = s.written;
    s.last_receive = Clock::now();
    bool ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, &s) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HEADERDATA, &s) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_PRIVATE, &s) == CURLE_OK;
    if (info.ranges) {
      const std::string range = std::to_string(s.begin + s.written) + "-" + std::to_string(s.end);
      ok = ok && curl_easy_setopt(c, CURLOPT_RANGE, range.c_str()) == CURLE_OK;
    }
    if (!ok) return SET_CURL_OPTION_FAILED;
    ApplyTransport(c, request.transport);
    if (curl_multi_add_handle(multi, c) != CURLM_OK) return ADD_CURL_HANDLE_FAILED;
    s.easy = std::move(easy);
    return SUCCESSED;
  }

  void Detach(Slice& s) {
    if (!s.easy) return;
    curl_multi_remove_handle(multi, s.easy.get());
    s.easy.reset();
    // Without ranges a new connection starts from the first byte again.
    if (!info.ranges && !s.done) {
      self.downloaded_ -= s.written;
      s.written = 0;
      s.flushed = 0;
      s.buffer.clear();
    }
  }

  Result AttachUnfinished() {
    for (auto& s : slices) {
      if (s->done || s->easy) continue;
      const Result r = Attach(*s);
      if (r != SUCCESSED) return r;
    }
    return SUCCESSED;
  }

  void DetachAll() {
    for (auto& s : slices) Detach(*s);
  }

  // A connection ended: the slice is done, or is tried again, or the transfer gives up.
  void OnConnectionEnded(Slice& s, CURLcode code) {
    if (code == CURLE_OK && s.failure == Failure::kNone && !s.checked) {  // an empty body
      s.failure = CheckResponse(s);
      s.checked = s.failure == Failure::kNone;
    }
    if (code == CURLE_OK && s.failure == Failure::kNone && s.checked) {
      if (s.end < 0) {  // size unknown: the end of the body is the end of the file
        s.end = s.begin + s.written - 1;
        s.done = true;
      } else if (s.complete()) {
        s.done = true;
      }
    }
    if (s.done) {
      Detach(s);
      if (!Flush(s)) fatal = FLUSH_TMP_FILE_FAILED;
      return;
    }
    const bool progressed = info.ranges && s.written > s.written_at_attach;
    Detach(s);
    if (s.failure == Failure::kIdentity || s.failure == Failure::kSize) {
      identity_broken = true;
      fatal = s.failure == Failure::kSize ? UNEXPECTED_FILE_SIZE : SLICE_DOWNLOAD_FAILED;
      return;
    }
    if (s.failure == Failure::kDisk) {
      fatal = FLUSH_TMP_FILE_FAILED;
      return;
    }
    s.failures = progressed ? 1 : s.failures + 1;
    if (s.failures > kMaxSliceFailures) {
      fatal = SLICE_DOWNLOAD_FAILED;
      return;
    }
    const Result r = Attach(s);
    if (r != SUCCESSED) fatal = r;
  }

  void DropSilentConnections() {
    const Clock::time_point now = Clock::now();
    for (auto& s : slices) {
      if (s->easy && now - s->last_receive > request.timing.read_timeout && fatal == SUCCESSED) {
        OnConnectionEnded(*s, CURLE_OPERATION_TIMEDOUT);
      }
    }
  }

  bool AllDone() const {
    return std::all_of(slices.begin(), slices.end(), [](const auto& s) { return s->done; });
  }

  void MakeSlices(int64_t size, int32_t threads) {
    slices.clear();
    int64_t count = 1;
    if (info.ranges && size > 0) {
      count = std::clamp<int64_t>(size / std::max<int64_t>(request.min_slice, 1), 1, std::max<int32_t>(threads, 1));
    }
    int64_t begin = 0;
    for (int64_t i = 0; i < count; ++i) {
      auto s = std::make_unique<Slice>();
      s->owner = this;
      s->begin = begin;
      if (size >= 0) {
        const int64_t length = size / count + (i < size % count ? 1 : 0);
        s->end = begin + length - 1;
        begin += length;
      }
      slices.push_back(std::move(s));
    }
  }

  void TakeSlices(const IndexRecord& record) {
    slices.clear();
    for (const SliceRecord& r : record.slices) {
      auto s = std::make_unique<Slice>();
      s->owner = this;
      s->begin = r.begin;
      s->end = r.end;
      s->written = s->flushed = r.written;
      s->done = s->complete();
      slices.push_back(std::move(s));
    }
  }
};

SliceTransfer::SliceTransfer(TransferControl& control) : control_(control) {}

SliceTransfer::~SliceTransfer() {
  std::lock_guard lock(multi_mutex_);
  if (multi_) curl_multi_cleanup(multi_);
}

void SliceTransfer::Wake() {
  std::lock_guard lock(multi_mutex_);
  if (multi_) curl_multi_wakeup(multi_);
}

Result SliceTransfer::Run(const TransferRequest& request) {
  const std::wstring target = Widen(request.target);
  if (target.empty()) return INVALID_TARGET_FILE_PATH;
  auto stopped = [this] { return control_.StopRequested(); };

  {
    std::lock_guard lock(multi_mutex_);
    multi_ = curl_multi_init();
    if (!multi_) return INIT_CURL_MULTI_FAILED;
  }
  // An idle TLS connection holds about a MiB of the process's memory: of the slices' connections
  // one stays open for the next request, the others close as their slices end.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnectionsKept);
  Impl impl(*this, request, multi_);
  if (!FetchFileInfo(request.url, request.transport, request.timing.info_timeout, request.info_tries, stopped,
                     impl.info)) {
    return stopped() ? CANCELED : FETCH_FILE_INFO_FAILED;
  }
  if (request.expected_size >= 0) {
    // Refused before the partial file is sized by it: a server's total reaches up to 10^18.
    if (impl.info.size >= 0 && impl.info.size != request.expected_size) return UNEXPECTED_FILE_SIZE;
    // A body of no announced length is held to the expected size like an announced one.
    impl.info.size = request.expected_size;
  }
  if (impl.info.size == 0) impl.info.ranges = false;  // nothing to slice
  const FileInfo& info = impl.info;

  // The target's folder is held for the rest of the transfer and every file of it is made,
  // opened, renamed and removed relative to it, one name each, never through a link: others
  // may be able to add names to that folder, and a link planted at one of these names would
  // otherwise be written through.
  base::HeldFolderChain folder;
  std::wstring target_name;
  if (const DWORD error = folder.OpenFolderOf(target, &target_name); error != ERROR_SUCCESS) {
    return error == ERROR_BAD_PATHNAME ? INVALID_TARGET_FILE_PATH : CREATE_TMP_FILE_FAILED;
  }
  const std::wstring tmp_name = target_name + Widen(kTmpFileSuffix);
  const std::wstring index_name = target_name + Widen(kIndexFileSuffix);

  // Resume only what is certainly the same file: same URL, same size, same validator, and
  // partial data of exactly that size, each file one plain file of its own. Each unfinished
  // slice gets a connection of its own: an index of more slices than this transfer's
  // connections is not taken (anyone who can write the folder may write it).
  bool resumed = false;
  if (info.ranges && info.size > 0) {
    if (auto text = ReadSmallFile(folder, index_name)) {
      if (auto record = ParseIndex(*text);
          record && record->slices.size() <= static_cast<size_t>(std::max<int32_t>(request.threads, 1))) {
        if (record->url == request.url && record->size == info.size && record->validator == info.validator) {
          base::ScopedHandle partial =
              folder.OpenExistingFile(tmp_name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ);
          if (partial && FileSize(partial.get()) == info.size) {
            impl.file = std::move(partial);
            impl.TakeSlices(*record);
            resumed = true;
          }
        }
      }
    }
  }
  if (!resumed) {
    folder.RemoveFile(index_name);
    folder.RemoveFile(tmp_name);
    impl.MakeSlices(info.size, request.threads);
    impl.file = folder.CreateNewFile(tmp_name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ);
    if (!impl.file) return CREATE_TMP_FILE_FAILED;
  }
  if (!resumed && info.size > 0) {
    LARGE_INTEGER end{};
    end.QuadPart = info.size;
    if (!SetFilePointerEx(impl.file.get(), end, nullptr, FILE_BEGIN) || !SetEndOfFile(impl.file.get())) {
      return TMP_FILE_CANNOT_RW;
    }
  }
  if (info.ranges && !SaveIndexFile(folder, index_name, impl.MakeRecord())) return UPDATE_INDEX_FILE_FAILED;

  total_ = std::max<int64_t>(info.size, 0);
  int64_t already = 0;
  for (const auto& s : impl.slices) already += s->written;
  downloaded_ = already;
  impl.buffer_cap = static_cast<size_t>(std::clamp<int64_t>(
      request.disk_cache / static_cast<int64_t>(impl.slices.size()), kMinBufferBytes, kMaxBufferBytes));
  for (auto& s : impl.slices) s->buffer.reserve(impl.buffer_cap);

  Result result = SUCCESSED;
  auto last_save = Clock::now();
  auto save_index = [&] {
    if (!info.ranges) return true;
    return impl.FlushAll() && SaveIndexFile(folder, index_name, impl.MakeRecord());
  };

  transferring_ = true;
  if (!impl.AllDone()) result = impl.AttachUnfinished();
  while (result == SUCCESSED && !impl.AllDone()) {
    if (control_.StopRequested()) {
      result = CANCELED;
      break;
    }
    if (control_.PauseRequested()) {
      // Connections are closed while paused: a stalled one is replaced on resume.
      impl.DetachAll();
      if (!save_index()) {
        result = UPDATE_INDEX_FILE_FAILED;
        break;
      }
      if (!control_.WaitWhilePaused()) {
        result = CANCELED;
        break;
      }
      result = impl.AttachUnfinished();
      continue;
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* slice = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slice);
      const CURLcode code = msg->data.result;
      impl.OnConnectionEnded(*static_cast<Impl::Slice*>(slice), code);
      if (impl.fatal != SUCCESSED) break;
    }
    if (impl.fatal == SUCCESSED) impl.DropSilentConnections();
    if (impl.fatal != SUCCESSED) {
      result = impl.fatal;
      break;
    }
    if (impl.AllDone()) break;
    if (Clock::now() - last_save >= kIndexSaveInterval) {
      if (!save_index()) {
        result = UPDATE_INDEX_FILE_FAILED;
        break;
      }
      last_save = Clock::now();
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
  impl.DetachAll();
  const bool flushed = impl.FlushAll();

  if (result == SUCCESSED && !flushed) result = FLUSH_TMP_FILE_FAILED;
  if (result == SUCCESSED) {
    int64_t final_size = 0;
    for (const auto& s : impl.slices) final_size += s->written;
    if ((info.size >= 0 && final_size != info.size) || FileSize(impl.file.get()) != final_size) {
      impl.file.reset();
      folder.RemoveFile(tmp_name);
      folder.RemoveFile(index_name);
      return TMP_FILE_SIZE_ERROR;
    }
    // The partial file itself takes the target's name, by the handle it was written through.
    const DWORD renamed = base::RenameHeldEntry(impl.file.get(), folder.folder(), target_name, true);
    impl.file.reset();
    if (renamed != ERROR_SUCCESS) return RENAME_TMP_FILE_FAILED;
    folder.RemoveFile(index_name);
    return SUCCESSED;
  }

  impl.file.reset();
  if (impl.identity_broken || !info.ranges) {
    // Nothing here can be continued: another file now stands behind the URL, or the server
    // cannot send the rest.
    folder.RemoveFile(tmp_name);
    folder.RemoveFile(index_name);
  } else if (flushed) {
    SaveIndexFile(folder, index_name, impl.MakeRecord());
  }
  return result;
}

}  // namespace teemo::detail
