/*
 * Computes a file's SHA-256 through the Windows BCrypt provider. The handle is rewound and read to
 * its end in 64 KiB pieces, each fed to one hash object, and the 32-byte digest is spelled as
 * lower-case hex. Sha256Objects holds the provider and the hash, so every early return frees both.
 */
#include "base/sha256.h"

#include <bcrypt.h>

#include <vector>

namespace base {

namespace {

// Closes the algorithm provider and the hash object on every path out.
struct Sha256Objects {
  BCRYPT_ALG_HANDLE provider = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Sha256Objects() {
    if (hash) ::BCryptDestroyHash(hash);
    if (provider) ::BCryptCloseAlgorithmProvider(provider, 0);
  }
};

}  // namespace

std::string HandleSha256(HANDLE file, DWORD& error) {
  error = ERROR_SUCCESS;
  LARGE_INTEGER start{};
  if (file == nullptr || file == INVALID_HANDLE_VALUE) {
    error = ERROR_INVALID_HANDLE;
    return {};
  }
  // Rewinding moves the caller's file pointer: after a success it stands at the end of the file.
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    error = ::GetLastError();
    return {};
  }
  Sha256Objects objects;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&objects.provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (BCRYPT_SUCCESS(status)) status = ::BCryptCreateHash(objects.provider, &objects.hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    // An NTSTATUS is passed through unchanged, so `error` holds BCrypt's status rather than a
    // Win32 code.
    error = static_cast<DWORD>(status);
    return {};
  }
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      error = ::GetLastError();
      return {};
    }
    if (got == 0) break;
    status = ::BCryptHashData(objects.hash, buffer.data(), got, 0);
    if (!BCRYPT_SUCCESS(status)) {
      error = static_cast<DWORD>(status);
      return {};
    }
  }
  unsigned char digest[32];
  status = ::BCryptFinishHash(objects.hash, digest, sizeof(digest), 0);
  if (!BCRYPT_SUCCESS(status)) {
    error = static_cast<DWORD>(status);
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Each byte gives two digits, high half first: 0x3C gives "3c", so 32 bytes make 64 characters.
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

}  // namespace base
