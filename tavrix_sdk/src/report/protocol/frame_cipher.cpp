/*
 * Supplies the two ciphers the frame protection uses, through Windows CNG and CryptoAPI. AesCbc
 * runs AES-128 in CBC mode with the session key as both key and IV, over input already a multiple
 * of 16 bytes, so no padding is added or removed. RsaEncryptToBase64 imports an RSA public key
 * from a PEM "PUBLIC KEY" block, encrypts the text with PKCS#1 v1.5 padding and returns it as
 * Base64. Handles from CNG and memory from CryptDecodeObjectEx are held in unique_ptr types with
 * custom deleters, so every early return releases them. Failures come back as nullopt or an empty
 * string, never as an error code.
 */
#include "report/protocol/frame_cipher.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "report/protocol/frame_protection.h"

namespace tavrix {

namespace {

// Deleters for the CNG provider, the CNG key and memory CryptDecodeObjectEx allocated with
// CRYPT_DECODE_ALLOC_FLAG, which is freed with LocalFree.
struct AlgFree {
  void operator()(void* alg) const { ::BCryptCloseAlgorithmProvider(alg, 0); }
};
struct KeyFree {
  void operator()(void* key) const { ::BCryptDestroyKey(key); }
};
struct LocalMemFree {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using AlgPtr = std::unique_ptr<void, AlgFree>;
using KeyPtr = std::unique_ptr<void, KeyFree>;

std::optional<std::string> AesCbc(std::string_view session_key, std::string_view blocks, bool encrypt) {
  // No padding flag is passed to CNG, so input must already be whole 16-byte blocks; a wrong key
  // length or a partial block fails here.
  if (session_key.size() != kSessionKeyLength || blocks.size() % 16 != 0) return std::nullopt;
  // Keeps the size within ULONG before the cast below.
  if (blocks.size() > static_cast<size_t>(std::numeric_limits<ULONG>::max() - 16)) return std::nullopt;
  // Empty input gives empty output without opening a provider.
  if (blocks.empty()) return std::string();
  BCRYPT_ALG_HANDLE raw_alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&raw_alg, BCRYPT_AES_ALGORITHM, nullptr, 0))) return std::nullopt;
  const AlgPtr alg(raw_alg);
  // CBC is set explicitly on the provider so the mode does not depend on its default; a local
  // array is used because BCryptSetProperty takes a non-const buffer.
  wchar_t mode[] = BCRYPT_CHAIN_MODE_CBC;
  if (!BCRYPT_SUCCESS(::BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                                          sizeof(mode), 0))) {
    return std::nullopt;
  }
  // The session key is its own IV (16 text characters, AES-128); the peer expects exactly that.
  unsigned char key_bytes[kSessionKeyLength];
  // The key is copied into a local array since CNG takes a non-const byte pointer.
  std::memcpy(key_bytes, session_key.data(), kSessionKeyLength);
  BCRYPT_KEY_HANDLE raw_key = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(alg.get(), &raw_key, nullptr, 0, key_bytes, sizeof(key_bytes), 0))) {
    return std::nullopt;
  }
  const KeyPtr key(raw_key);
  unsigned char iv[kSessionKeyLength];
  // CNG updates the IV buffer during the call, so a local copy is handed over and the key bytes
  // stay untouched.
  std::memcpy(iv, key_bytes, sizeof(iv));
  std::string out(blocks.size(), '\0');
  auto* in = reinterpret_cast<PUCHAR>(const_cast<char*>(blocks.data()));
  auto* dst = reinterpret_cast<PUCHAR>(out.data());
  const ULONG length = static_cast<ULONG>(blocks.size());
  ULONG written = 0;
  const NTSTATUS status =
      encrypt ? ::BCryptEncrypt(key.get(), in, length, nullptr, iv, sizeof(iv), dst, length, &written, 0)
              : ::BCryptDecrypt(key.get(), in, length, nullptr, iv, sizeof(iv), dst, length, &written, 0);
  // Without padding the output must be exactly as long as the input; anything else counts as a
  // failure.
  if (!BCRYPT_SUCCESS(status) || written != length) return std::nullopt;
  return out;
}

// An RSA public key from a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo); nothing for any other key.
KeyPtr ImportRsaPublicKey(std::string_view pem) {
  // The first call only asks for the DER size; the second decodes into a buffer of that size.
  DWORD der_size = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &der_size, nullptr, nullptr) ||
      der_size == 0) {
    return KeyPtr();
  }
  std::vector<BYTE> der(der_size);
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &der_size, nullptr, nullptr)) {
    return KeyPtr();
  }
  CERT_PUBLIC_KEY_INFO* raw_info = nullptr;
  DWORD info_size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), der_size, CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, &raw_info, &info_size)) {
    return KeyPtr();
  }
  const std::unique_ptr<CERT_PUBLIC_KEY_INFO, LocalMemFree> info(raw_info);
  // Keys of any algorithm other than RSA are rejected before import.
  if (!info->Algorithm.pszObjId || std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0) return KeyPtr();
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!::CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), 0, nullptr, &key)) return KeyPtr();
  return KeyPtr(key);
}

}  // namespace

std::string RsaEncryptToBase64(std::string_view public_key_pem, std::string_view text) {
  // Empty keys and sizes beyond what the API length types hold return "" before any import.
  if (public_key_pem.empty() || public_key_pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  if (text.size() > static_cast<size_t>(std::numeric_limits<ULONG>::max())) return {};
  const KeyPtr key = ImportRsaPublicKey(public_key_pem);
  if (!key) return {};
  auto* in = reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
  const ULONG in_size = static_cast<ULONG>(text.size());
  ULONG length = 0;
  // The first encrypt call passes no output buffer and only reports the cipher length.
  if (!BCRYPT_SUCCESS(::BCryptEncrypt(key.get(), in, in_size, nullptr, nullptr, 0, nullptr, 0, &length,
                                      BCRYPT_PAD_PKCS1))) {
    return {};
  }
  std::string cipher(length, '\0');
  if (!BCRYPT_SUCCESS(::BCryptEncrypt(key.get(), in, in_size, nullptr, nullptr, 0,
                                      reinterpret_cast<PUCHAR>(cipher.data()), length, &length, BCRYPT_PAD_PKCS1))) {
    return {};
  }
  // Shrinks to the length the second call wrote, in case it is below the size reported.
  cipher.resize(length);
  return Base64Encode(cipher);
}

std::optional<std::string> Aes128CbcEncrypt(std::string_view session_key, std::string_view blocks) {
  return AesCbc(session_key, blocks, true);
}

std::optional<std::string> Aes128CbcDecrypt(std::string_view session_key, std::string_view blocks) {
  return AesCbc(session_key, blocks, false);
}

}  // namespace tavrix
