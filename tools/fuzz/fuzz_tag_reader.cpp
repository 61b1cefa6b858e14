// libFuzzer target: the tag/type reader and every structure's read-from, over any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report/protocol/packages.h"

namespace {

// Runs the structure's own ReadFrom over a stream that begins at the input's first byte after the
// selector byte.
template <typename T>
void ReadFields(std::string_view bytes) {
  T value;
  tavrix::TagStream in(bytes);
  value.ReadFrom(in);
}

// Reads the same structures through the stream's ReadStruct, so the path taken for a nested
// structure is exercised as well.
template <typename T>
void ReadAsStruct(std::string_view bytes) {
  T value;
  tavrix::TagStream in(bytes);
  in.ReadStruct(value);
}

// Reads whatever field heads the bytes hold and reads each field by its type, returning at the
// first head, skip or read that fails.
void Walk(std::string_view bytes) {
  tavrix::TagStream in(bytes);
  // Caps the walk at 64 fields, so one input takes a bounded number of steps.
  for (int i = 0; i < 64 && in.remaining() > 0; ++i) {
    tavrix::TagHead head;
    if (in.ReadHead(head) != tavrix::kTagOk) return;
    if (in.SkipToTag(head.tag) != tavrix::kTagOk) return;
    switch (head.type) {
      case 0: { int8_t v = 0; if (in.ReadChar(v, head.tag)) return; break; }
      case 1: { int16_t v = 0; if (in.ReadShort(v, head.tag, true)) return; break; }
      case 2: { int32_t v = 0; if (in.ReadInt32(v, head.tag, true)) return; break; }
      case 3: case 12: { int64_t v = 0; if (in.ReadInt64(v, head.tag)) return; break; }
      case 6: case 7: { std::string v; if (in.ReadString(v, head.tag, true)) return; break; }
      case 8: { tavrix::StringMap v; if (in.ReadStringMap(v, head.tag, true)) return; break; }
      case 9: { tavrix::ElementArray v; if (in.ReadList(v)) return; break; }
      case 13: { std::string v; if (in.ReadBytes(v, head.tag)) return; break; }
      // For any other type, reads the field head again at the same tag and skips the field by the
      // type found.
      default: {
        tavrix::TagHead h;
        if (in.ReadFieldHead(head.tag, true, h) || in.SkipField(h.type)) return;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the reader by its remainder modulo 10, and the bytes after it are the
  // input: a first byte of 23 gives 3, a SocketRequestPackage.
  switch (data[0] % 10) {
    case 0: Walk(bytes); break;
    case 1: ReadFields<tavrix::EventRecord>(bytes); break;
    case 2: ReadFields<tavrix::RequestPackage>(bytes); break;
    case 3: ReadFields<tavrix::SocketRequestPackage>(bytes); break;
    case 4: ReadFields<tavrix::SocketResponsePackage>(bytes); break;
    case 5: ReadFields<tavrix::ResponseEnvelope>(bytes); break;
    case 6: ReadFields<tavrix::AttributeMap>(bytes); break;
    case 7: ReadAsStruct<tavrix::ResponsePackage>(bytes); break;
    case 8: ReadAsStruct<tavrix::EventRecord>(bytes); break;
    // A remainder of 9 only skips one structure.
    default: { tavrix::TagStream in(bytes); in.SkipStruct(); break; }
  }
  return 0;
}
