#include "base/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/scoped_handle.h"
#include "base/system_helpers.h"

namespace {

// One provider for the process: opening it is the costly step, hashing on it is thread-safe.
BCRYPT_ALG_HANDLE Md5Provider() {
  static const BCRYPT_ALG_HANDLE provider = []() -> BCRYPT_ALG_HANDLE {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return nullptr;
    return handle;
  }();
  return provider;
}

void* NewMd5() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  const BCRYPT_ALG_HANDLE provider = Md5Provider();
  if (!provider || !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return nullptr;
  return hash;
}

}  // namespace

Md5Context::Md5Context() : hash_(NewMd5()) {}

Md5Context::~Md5Context() {
  if (hash_) ::BCryptDestroyHash(hash_);
}

void Md5Context::Update(const void* data, uint32_t length) {
  if (length && hash_) {
    ::BCryptHashData(hash_, static_cast<PUCHAR>(const_cast<void*>(data)), length, 0);
  }
}

bool Md5Context::Final(unsigned char out[16]) {
  const bool ok = hash_ && BCRYPT_SUCCESS(::BCryptFinishHash(hash_, out, 16, 0));
  if (!ok) std::memset(out, 0, 16);
  if (hash_) ::BCryptDestroyHash(hash_);
  hash_ = NewMd5();
  return ok;
}

std::string GetStringMd5(const void* data, uint32_t length) {
  Md5Context md5;
  md5.Update(data, length);
  unsigned char digest[16];
  if (!md5.Final(digest)) return "null";
  return BytesToHex(digest, sizeof(digest));
}

namespace {

// The digest of what is read from `file`'s current position to its end; "null" when a read
// fails before the end, or more than `max_bytes` are there.
std::string Md5ToEnd(HANDLE file, const std::atomic<bool>* stop = nullptr, uint64_t max_bytes = UINT64_MAX) {
  static constexpr char kNull[] = "null";
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return kNull;
  Md5Context md5;
  std::vector<unsigned char> buffer(65536);
  uint64_t left = max_bytes;
  for (;;) {
    if (stop && stop->load()) return kNull;
    DWORD got = 0;
    // One byte past the bound is asked for, and nothing more: it tells a longer file.
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(buffer.size(), left == UINT64_MAX ? left : left + 1));
    // A digest of part of the file would pass for the whole: give the no-match answer.
    if (!::ReadFile(file, buffer.data(), want, &got, nullptr)) return kNull;
    if (got == 0) break;
    if (got > left) return kNull;
    left -= got;
    md5.Update(buffer.data(), got);
  }
  unsigned char digest[16];
  if (!md5.Final(digest)) return kNull;
  return BytesToHex(digest, sizeof(digest));
}

}  // namespace

std::string GetFileMd5(const std::wstring& path) {
  const base::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return Md5ToEnd(file.get());
}

std::string GetHandleMd5(void* file, const std::atomic<bool>* stop, uint64_t max_bytes) {
  LARGE_INTEGER start{};
  if (file == nullptr || file == INVALID_HANDLE_VALUE || !::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return "null";
  return Md5ToEnd(file, stop, max_bytes);
}

unsigned long CopyHandleWithMd5(void* from, void* to, uint64_t max_bytes, std::string* md5,
                                const std::atomic<bool>* stop) {
  md5->clear();
  LARGE_INTEGER start{};
  if (from == nullptr || from == INVALID_HANDLE_VALUE || to == nullptr || to == INVALID_HANDLE_VALUE) {
    return ERROR_INVALID_HANDLE;
  }
  if (!::SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) return ::GetLastError();
  if (stop && stop->load()) return ERROR_CANCELLED;
  Md5Context context;
  const DWORD error = CopyHandleContents(from, to, [&](std::string_view piece) {
    context.Update(piece.data(), static_cast<uint32_t>(piece.size()));
    return !(stop && stop->load());
  }, max_bytes);
  if (error != ERROR_SUCCESS) return error;
  unsigned char digest[16];
  if (!context.Final(digest)) return ERROR_INVALID_FUNCTION;  // the system's MD5 is unavailable
  *md5 = BytesToHex(digest, sizeof(digest));
  return ERROR_SUCCESS;
}
