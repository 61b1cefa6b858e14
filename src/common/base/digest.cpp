#include "base/digest.h"

#include <windows.h>

#include <openssl/evp.h>

#include <vector>

#include "base/scoped_handle.h"
#include "base/system_helpers.h"

Md5Context::Md5Context() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }

Md5Context::~Md5Context() { EVP_MD_CTX_free(ctx_); }

void Md5Context::Update(const void* data, uint32_t length) {
  if (length) EVP_DigestUpdate(ctx_, data, length);
}

void Md5Context::Final(unsigned char out[16]) {
  unsigned int size = 16;
  EVP_DigestFinal_ex(ctx_, out, &size);
  EVP_MD_CTX_reset(ctx_);
  EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
}

std::string GetStringMd5(const void* data, uint32_t length) {
  Md5Context md5;
  md5.Update(data, length);
  unsigned char digest[16];
  md5.Final(digest);
  return BytesToHex(digest, sizeof(digest));
}

std::string GetFileMd5(const std::wstring& path) {
  static constexpr char kNull[] = "null";
  const base::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return kNull;

  Md5Context md5;
  std::vector<unsigned char> buffer(65536);
  bool failed = false;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      // A digest of part of the file would pass for the whole: give the no-match answer.
      failed = true;
      break;
    }
    if (got == 0) break;
    md5.Update(buffer.data(), got);
  }
  if (failed) return kNull;
  unsigned char digest[16];
  md5.Final(digest);
  return BytesToHex(digest, sizeof(digest));
}
