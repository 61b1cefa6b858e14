// libFuzzer target: the collector reply decoder. Raw replies rarely get past the cipher, so
// two more modes feed the envelope decoder directly and through a genuine protected body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "report/protocol/frame.h"

namespace {

constexpr std::string_view kKey = "0123456789ABCDEF";

std::string FrameReply(std::string_view body) {
  tavrix::SocketResponsePackage package;
  package.body = std::string(body);
  tavrix::TagStream fields;
  package.WriteTo(fields);
  const size_t total = fields.buffer().length() + 4;
  std::string reply;
  reply += static_cast<char>(total >> 8);
  reply += static_cast<char>(total & 0xFF);
  reply += fields.buffer().view();
  reply += "\r\n";
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      tavrix::JudgeReply(bytes, kKey);
      break;
    case 1:
      tavrix::DecodeResponseEnvelope(bytes);
      break;
    default:
      if (auto body = tavrix::CompressAndEncrypt(bytes, kKey)) tavrix::JudgeReply(FrameReply(*body), kKey);
      break;
  }
  return 0;
}
