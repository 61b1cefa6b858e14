#include "report/protocol/frame_protection.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrix {

namespace {

constexpr size_t kZlibChunk = 16384;
constexpr int kGzipWindowBits = 31;

// Setting a deflater up costs far more than compressing one event with it: its ~256 KiB of
// tables are allocated and cleared every time (about 2 ms under Wine, against microseconds for
// the compression itself). Finished deflaters are kept and reset; a reset one writes exactly
// what a fresh one with the same settings would. A few are kept for builders on several
// threads at once; a builder that finds none idle makes its own.
class DeflaterCache {
 public:
  static constexpr size_t kKeptIdle = 2;

  struct End {
    void operator()(z_stream* zs) const {
      deflateEnd(zs);
      delete zs;
    }
  };
  using Deflater = std::unique_ptr<z_stream, End>;

  Deflater Take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Deflater zs = std::move(idle_.back());
        idle_.pop_back();
        return zs;
      }
    }
    auto* zs = new z_stream{};
    if (deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete zs;
      return Deflater();
    }
    return Deflater(zs);
  }

  // A deflater goes back only after a clean reset; otherwise it is ended here.
  void Give(Deflater zs) {
    if (!zs || deflateReset(zs.get()) != Z_OK) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < kKeptIdle) idle_.push_back(std::move(zs));
  }

 private:
  std::mutex mutex_;
  std::vector<Deflater> idle_;
};

DeflaterCache& Deflaters() {
  // Never destroyed: frames may still be built while static objects go.
  static DeflaterCache* cache = new DeflaterCache;
  return *cache;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max() / 4 * 3)) return {};
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (const size_t rest = bytes.size() - i) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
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
  DeflaterCache::Deflater zs = Deflaters().Take();
  if (!zs) return -1;
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs->avail_in = static_cast<uInt>(in.size());
  unsigned char chunk[kZlibChunk];
  int rc = Z_OK;
  do {
    zs->next_out = chunk;
    zs->avail_out = sizeof(chunk);
    rc = deflate(zs.get(), Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    out.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - zs->avail_out);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  // The stream must not keep pointers into this call's buffers while it waits idle.
  zs->next_in = nullptr;
  zs->avail_in = 0;
  zs->next_out = nullptr;
  zs->avail_out = 0;
  Deflaters().Give(std::move(zs));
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
