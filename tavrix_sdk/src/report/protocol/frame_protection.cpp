#include "report/protocol/frame_protection.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

namespace tavrix {

namespace {

constexpr size_t kZlibChunk = 16384;
constexpr int kGzipWindowBits = 31;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::string> AesCbc(std::string_view session_key, std::string_view blocks, bool encrypt) {
  if (session_key.size() != kSessionKeyLength || blocks.size() % 16 != 0) return std::nullopt;
  if (blocks.size() > static_cast<size_t>(std::numeric_limits<int>::max() - 16)) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const auto* key = reinterpret_cast<const unsigned char*>(session_key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) != 1) return std::nullopt;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(blocks.size() + 16, '\0');
  int written = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(blocks.data()),
                       static_cast<int>(blocks.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + written, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(written) + static_cast<size_t>(tail));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max() / 4 * 3)) return {};
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string RsaEncryptToBase64(std::string_view public_key_pem, std::string_view text) {
  if (public_key_pem.empty() || public_key_pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return {};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {};
  }
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t length = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, text.size()) != 1) return {};
  std::string cipher(length, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length, in, text.size()) != 1) {
    return {};
  }
  cipher.resize(length);
  return Base64Encode(cipher);
}

std::string FormatSessionKey(const unsigned char random[8]) {
  char text[kSessionKeyLength + 1];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X%02X%02X", random[0], random[1], random[2], random[3],
                random[4], random[5], random[6], random[7]);
  return std::string(text, kSessionKeyLength);
}

std::optional<SessionKeyMaterial> WrapSessionKey(std::string_view public_key_pem, std::string_view session_key) {
  if (session_key.size() != kSessionKeyLength) return std::nullopt;
  std::string header = RsaEncryptToBase64(public_key_pem, session_key);
  if (header.size() != kKeyHeaderLength) return std::nullopt;
  return SessionKeyMaterial{std::move(header), std::string(session_key)};
}

int GzipCompress(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() > std::numeric_limits<uInt>::max()) return -1;
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  unsigned char chunk[kZlibChunk];
  int rc = Z_OK;
  do {
    zs.next_out = chunk;
    zs.avail_out = sizeof(chunk);
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    out.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - zs.avail_out);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out.clear();
    return -1;
  }
  return 1;
}

int GzipDecompress(std::string_view in, std::string& out, size_t limit) {
  out.clear();
  if (in.size() > std::numeric_limits<uInt>::max()) return -1;
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) return -1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  unsigned char chunk[kZlibChunk];
  int result = 0;
  for (;;) {
    zs.next_out = chunk;
    zs.avail_out = sizeof(chunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      result = -1;
      break;
    }
    const size_t produced = sizeof(chunk) - zs.avail_out;
    if (out.size() + produced > limit) {
      result = -1;
      break;
    }
    out.append(reinterpret_cast<const char*>(chunk), produced);
    // The end of the stream, or an output window left unfilled (input used up), ends it.
    if (rc == Z_STREAM_END || zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  if (result != 0) out.clear();
  return result;
}

std::string PadToBlocks(std::string_view bytes) {
  const size_t padded = bytes.size() / 16 * 16 + 16;
  const char n = static_cast<char>(padded - bytes.size());
  std::string out(bytes);
  out.append(padded - bytes.size(), n);
  return out;
}

std::optional<std::string> Aes128CbcEncrypt(std::string_view session_key, std::string_view blocks) {
  return AesCbc(session_key, blocks, true);
}

std::optional<std::string> Aes128CbcDecrypt(std::string_view session_key, std::string_view blocks) {
  return AesCbc(session_key, blocks, false);
}

std::optional<std::string> CompressAndEncrypt(std::string_view encoded, std::string_view session_key) {
  std::string compressed;
  if (GzipCompress(encoded, compressed) != 1) return std::nullopt;
  return Aes128CbcEncrypt(session_key, PadToBlocks(compressed));
}

std::optional<std::string> DecryptAndInflate(std::string_view body, std::string_view session_key) {
  if (body.empty() || body.size() % 16 != 0) return std::nullopt;
  auto plain = Aes128CbcDecrypt(session_key, body);
  if (!plain) return std::nullopt;
  std::string inflated;
  if (GzipDecompress(*plain, inflated) != 0) return std::nullopt;
  return inflated;
}

}  // namespace tavrix
