/*
 * Provides byte storage and the tag/type codec that the protocol structures use. ByteBuffer holds
 * bytes with a zero byte kept after the last one, and ElementArray packs many byte strings into
 * one blob with an offset table. TagStream writes each field as a head followed by a payload,
 * choosing the narrowest integer and length form that fits. The head puts the tag in the high
 * nibble and the type in the low nibble; for tags from 15 up, a byte whose high nibble is all ones
 * is followed by the tag. Reading finds a field by skipping forward over lower tags, checks every
 * length against the bytes left, bounds nesting with depth_, and keeps maps and lists as the raw
 * encoded bytes of their elements. Malformed input gives kTagMalformed with a message in error_;
 * size and allocation failures give kTagBadArgument.
 */
#include "report/protocol/tag_stream.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace tavrix {

namespace {

// Lengths and positions are 32-bit, so no buffer may hold more bytes than this, counting the
// trailing zero.
constexpr uint64_t kMaxCapacity = std::numeric_limits<uint32_t>::max();

}  // namespace

// ---------------------------------------------------------------- ByteBuffer

bool ByteBuffer::GrowTo(uint64_t capacity) {
  // Over the cap, or when allocation fails, the old contents stay as they were, because the new
  // vector replaces them only after the copy.
  if (capacity > kMaxCapacity) return false;
  try {
    std::vector<uint8_t> grown(static_cast<size_t>(capacity));
    // Copies length_ + 1 bytes so that the trailing zero comes along. Callers only ask for a
    // capacity above length_.
    if (!bytes_.empty()) std::memcpy(grown.data(), bytes_.data(), static_cast<size_t>(length_) + 1);
    bytes_.swap(grown);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool ByteBuffer::Reserve(uint64_t n) {
  // Capacity counts the trailing zero, so room for n bytes means n + 1.
  if (n + 1 <= bytes_.size()) return true;
  return GrowTo(n + 1);
}

bool ByteBuffer::AppendFixed(const void* bytes, unsigned k) {
  const uint64_t need = uint64_t{length_} + k + 1;
  // Grows to twice the data length after the append, leaving room for more small writes. From
  // empty, appending 1 byte gives capacity 2: the byte and its trailing zero.
  if (bytes_.size() < need && !GrowTo(2 * uint64_t{length_} + 2 * uint64_t{k})) return false;
  std::memcpy(bytes_.data() + length_, bytes, k);
  length_ += k;
  bytes_[length_] = 0;
  return true;
}

bool ByteBuffer::Append(const void* bytes, uint64_t n) {
  const uint64_t need = uint64_t{length_} + n + 1;
  // Checked before growing, so an append that would pass the cap fails and leaves the buffer
  // unchanged.
  if (need > kMaxCapacity) return false;
  if (bytes_.size() < need) {
    const uint64_t doubled = 2 * (uint64_t{length_} + n);
    // Doubles the new length, but never above the cap and never below what is needed. For example,
    // length 10 plus 5 bytes needs 16 and grows to 30.
    if (!GrowTo(std::min(std::max(doubled, need), kMaxCapacity))) return false;
  }
  if (n) std::memcpy(bytes_.data() + length_, bytes, static_cast<size_t>(n));
  // The cast loses nothing, because `need` was checked against the 32-bit cap.
  length_ += static_cast<uint32_t>(n);
  bytes_[length_] = 0;
  return true;
}

bool ByteBuffer::Assign(const void* bytes, uint64_t n) {
  Clear();
  return Append(bytes, n);
}

void ByteBuffer::Clear() {
  // Keeps the capacity; only the length and the trailing zero are reset.
  length_ = 0;
  if (!bytes_.empty()) bytes_[0] = 0;
}

// ---------------------------------------------------------------- ElementArray

bool ElementArray::Append(std::string_view bytes) {
  // Element i spans offsets_[i] to offsets_[i + 1] in blob_. The table therefore needs at least
  // the leading 0, which Clear puts back.
  const uint64_t end = uint64_t{offsets_.back()} + bytes.size();
  if (end > kMaxCapacity) return false;
  try {
    blob_.append(bytes);
    offsets_.push_back(static_cast<uint32_t>(end));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void ElementArray::Clear() {
  blob_.clear();
  // Zero elements means a single offset: the leading 0.
  offsets_.assign(1, 0);
}

// ---------------------------------------------------------------- TagStream: errors

int TagStream::Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The message is truncated to fit error_. Every caller that reports malformed input goes through
  // here and gets kTagMalformed back.
  std::vsnprintf(error_, sizeof(error_), format, args);
  va_end(args);
  return kTagMalformed;
}

int TagStream::Overflow() { return Fail("buffer overflow when peekBuf, over %u.", buffer_.length()); }

// Succeeds when at least n unread bytes remain. n may exceed 32 bits, in which case it simply
// fails.
int TagStream::Need(uint64_t n) { return n <= remaining() ? kTagOk : Overflow(); }

// ---------------------------------------------------------------- TagStream: writing

int TagStream::WriteBE(uint64_t value, unsigned width) {
  uint8_t bytes[8];
  // Most significant byte first: 0x1234 at width 2 gives 12 34.
  for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  return buffer_.AppendFixed(bytes, width) ? kTagOk : kTagBadArgument;
}

int TagStream::WriteHead(TagType type, uint8_t tag) {
  const uint8_t t = static_cast<uint8_t>(type) & 0x0F;
  // Tags up to 14 share one byte with the type. From 15 up, the first byte has all ones in the
  // high nibble and the tag follows, so tag 20 takes two bytes. ReadHead tells the two forms apart
  // by that nibble.
  if (tag <= 14) return WriteBE(static_cast<uint8_t>(tag << 4 | t), 1);
  const uint8_t two[2] = {static_cast<uint8_t>(0xF0 | t), tag};
  return buffer_.AppendFixed(two, 2) ? kTagOk : kTagBadArgument;
}

int TagStream::WriteChar(int8_t value, uint8_t tag) {
  // Zero has its own type and no payload, so it costs only the head.
  if (value == 0) return WriteHead(TagType::kZero, tag);
  if (int rc = WriteHead(TagType::kInt8, tag)) return rc;
  return WriteBE(static_cast<uint8_t>(value), 1);
}

int TagStream::WriteShort(int16_t value, uint8_t tag) {
  // Each integer writer hands off to the next narrower one when the value fits. WriteInt64(300)
  // ends up as a two-byte payload 01 2C, and WriteInt32(-1) as the single byte FF.
  if (value >= -128 && value <= 127) return WriteChar(static_cast<int8_t>(value), tag);
  if (int rc = WriteHead(TagType::kInt16, tag)) return rc;
  return WriteBE(static_cast<uint16_t>(value), 2);
}

int TagStream::WriteInt32(int32_t value, uint8_t tag) {
  if (value >= -32768 && value <= 32767) return WriteShort(static_cast<int16_t>(value), tag);
  if (int rc = WriteHead(TagType::kInt32, tag)) return rc;
  return WriteBE(static_cast<uint32_t>(value), 4);
}

int TagStream::WriteInt64(int64_t value, uint8_t tag) {
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
    return WriteInt32(static_cast<int32_t>(value), tag);
  }
  if (int rc = WriteHead(TagType::kInt64, tag)) return rc;
  return WriteBE(static_cast<uint64_t>(value), 8);
}

int TagStream::AppendRaw(std::string_view bytes) {
  return buffer_.Append(bytes.data(), bytes.size()) ? kTagOk : kTagBadArgument;
}

// One length byte below 256, otherwise four. WriteString picks the matching string type using the
// same threshold.
int TagStream::AppendLength(uint32_t length) { return length < 256 ? WriteBE(length, 1) : WriteBE(length, 4); }

int TagStream::WriteString(std::string_view bytes, uint8_t tag) {
  if (bytes.size() > kMaxCapacity) return kTagBadArgument;
  const auto length = static_cast<uint32_t>(bytes.size());
  if (int rc = WriteHead(length < 256 ? TagType::kString1 : TagType::kString4, tag)) return rc;
  if (int rc = AppendLength(length)) return rc;
  return AppendRaw(bytes);
}

int TagStream::WriteStringMap(const StringMap& map, uint8_t tag) {
  // Keys go out as strings at tag 0 and values at tag 1, each stored entry taken as plain bytes.
  // ReadStringMap, by contrast, stores each entry as its whole encoded field.
  if (map.keys.count() != map.values.count()) return kTagBadArgument;
  if (int rc = WriteHead(TagType::kMap, tag)) return rc;
  if (int rc = WriteInt32(map.count(), 0)) return rc;
  for (int32_t i = 0; i < map.count(); ++i) {
    if (int rc = WriteString(map.keys.at(i), 0)) return rc;
    if (int rc = WriteString(map.values.at(i), 1)) return rc;
  }
  return kTagOk;
}

int TagStream::WriteBytes(std::string_view bytes, uint8_t tag) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kTagBadArgument;
  // A byte list is its head, then an inner char-typed head at tag 0, then the count as an integer
  // at tag 0, then the raw bytes. ReadBytes and SkipField expect exactly this layout.
  if (int rc = WriteHead(TagType::kByteList, tag)) return rc;
  if (int rc = WriteHead(TagType::kInt8, 0)) return rc;
  if (int rc = WriteInt32(static_cast<int32_t>(bytes.size()), 0)) return rc;
  return AppendRaw(bytes);
}

int TagStream::WriteStruct(const TagStruct& value) {
  // The body is encoded into its own stream, so a failing WriteTo leaves this stream untouched.
  TagStream body;
  if (int rc = value.WriteTo(body)) return rc;
  // Structure heads always use tag 0, which is where ReadStruct looks.
  if (int rc = WriteHead(TagType::kStructBegin, 0)) return rc;
  if (int rc = AppendRaw(body.buffer().view())) return rc;
  return WriteHead(TagType::kStructEnd, 0);
}

int TagStream::WriteList(const ElementArray& elements, uint8_t tag) {
  if (int rc = WriteHead(TagType::kList, tag)) return rc;
  if (int rc = WriteInt32(elements.count(), 0)) return rc;
  for (int32_t i = 0; i < elements.count(); ++i) {
    // Elements are copied verbatim, so each must already be a complete encoded field with its own
    // head.
    if (int rc = AppendRaw(elements.at(i))) return rc;
  }
  return kTagOk;
}

// ---------------------------------------------------------------- TagStream: reading

uint64_t TagStream::ReadBE(unsigned width) {
  // No bounds check here: every caller runs Need(width) first.
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = value << 8 | buffer_.data()[position_ + i];
  position_ += width;
  return value;
}

// Only inspects the head: position_ stays on it, and callers advance by head.length themselves.
int TagStream::ReadHead(TagHead& head) {
  if (remaining() < 1) return Overflow();
  const uint8_t b = buffer_.data()[position_];
  head.type = b & 0x0F;
  if (b < 0xF0) {
    head.tag = b >> 4;
    head.length = 1;
    return kTagOk;
  }
  if (remaining() < 2) return Overflow();
  head.tag = buffer_.data()[position_ + 1];
  head.length = 2;
  return kTagOk;
}

// Relies on fields being in ascending tag order: a higher tag or a structure end means the wanted
// tag is absent. On success, position_ is left on the matching head, not past it.
int TagStream::SkipToTag(uint8_t tag) {
  for (;;) {
    TagHead head;
    if (int rc = ReadHead(head)) return rc;
    if (head.tag == tag) return kTagOk;
    if (head.tag > tag || head.type == static_cast<uint8_t>(TagType::kStructEnd)) {
      return Fail("tag %d not found", head.tag);
    }
    position_ += head.length;
    if (int rc = SkipField(head.type)) return rc;
  }
}

// A missing field, including one cut off by the end of the buffer, gives kTagAbsent when optional.
// position_ then stays on the higher-tagged head that stopped the search, so later, higher tags
// can still be found.
int TagStream::ReadFieldHead(uint8_t tag, bool required, TagHead& head) {
  if (SkipToTag(tag) != kTagOk) {
    if (!required) return kTagAbsent;
    return Fail("require field not exist, tag: %d", tag);
  }
  if (int rc = ReadHead(head)) return rc;
  position_ += head.length;
  return kTagOk;
}

int TagStream::ReadCount(uint8_t tag, int32_t& count) {
  // Counts are always required integers. count is zeroed first, so a failed read never leaves a
  // stale value in it.
  count = 0;
  return ReadInt32(count, tag, true);
}

int TagStream::SkipNested(uint8_t type) {
  // depth_ counts the maps, lists and structures open in this stream and in the body streams that
  // ReadStruct creates. Deeply nested input therefore fails instead of recursing without bound.
  if (depth_ >= kMaxNesting) return Fail("nesting deeper than %d", kMaxNesting);
  ++depth_;
  int rc = kTagOk;
  if (type == static_cast<uint8_t>(TagType::kStructBegin)) {
    rc = SkipStruct();
  } else {
    int32_t count = 0;
    rc = ReadCount(0, count);
    // Every field takes at least one byte, so a count beyond what remains cannot be met.
    const uint64_t fields = uint64_t(count < 0 ? 0 : count) * (type == static_cast<uint8_t>(TagType::kMap) ? 2 : 1);
    if (rc == kTagOk && fields > remaining()) rc = Overflow();
    for (uint64_t i = 0; rc == kTagOk && i < fields; ++i) {
      TagHead head;
      rc = ReadHead(head);
      if (rc == kTagOk) {
        position_ += head.length;
        rc = SkipField(head.type);
      }
    }
  }
  --depth_;
  return rc;
}

// Moves position_ past one field's payload, its head already consumed. Every length is checked
// with Need before moving.
int TagStream::SkipField(uint8_t type) {
  switch (static_cast<TagType>(type)) {
    case TagType::kInt8:
      if (int rc = Need(1)) return rc;
      position_ += 1;
      return kTagOk;
    case TagType::kInt16:
      if (int rc = Need(2)) return rc;
      position_ += 2;
      return kTagOk;
    case TagType::kInt32:
    case TagType::kFloat:
      if (int rc = Need(4)) return rc;
      position_ += 4;
      return kTagOk;
    case TagType::kInt64:
    case TagType::kDouble:
      if (int rc = Need(8)) return rc;
      position_ += 8;
      return kTagOk;
    case TagType::kString1:
    case TagType::kString4: {
      const unsigned width = type == static_cast<uint8_t>(TagType::kString1) ? 1 : 4;
      if (int rc = Need(width)) return rc;
      // The length comes from the input, so it is checked against the remaining bytes before
      // skipping. A length of 1000 with 10 bytes left fails.
      const uint64_t length = ReadBE(width);
      if (int rc = Need(length)) return rc;
      position_ += static_cast<uint32_t>(length);
      return kTagOk;
    }
    case TagType::kMap:
    case TagType::kList:
    case TagType::kStructBegin:
      return SkipNested(type);
    case TagType::kStructEnd:
    // These types carry no payload beyond their head.
    case TagType::kZero:
      return kTagOk;
    case TagType::kByteList: {
      TagHead head;
      if (int rc = ReadHead(head)) return rc;
      // A byte list must carry the inner char-typed head that WriteBytes writes.
      if (head.type != static_cast<uint8_t>(TagType::kInt8)) {
        return Fail("skipField with invalid type, type value: %d, %d.", 13, head.type);
      }
      position_ += head.length;
      int32_t count = 0;
      if (int rc = ReadCount(0, count)) return rc;
      if (count < 0) return Fail("invalid size, tag: %d, type: %d, size: %d", 0, 13, count);
      if (int rc = Need(static_cast<uint64_t>(count))) return rc;
      position_ += static_cast<uint32_t>(count);
      return kTagOk;
    }
    default:
      return Fail("skipField with invalid type, type value:%d.", type);
  }
}

int TagStream::SkipStruct() {
  // Counts nested structure begins against ends, so the walk stops only at the end that matches
  // the begin already consumed. depth_ plus this local depth is bounded as well.
  int depth = 1;
  while (depth > 0) {
    TagHead head;
    if (int rc = ReadHead(head)) return rc;
    position_ += head.length;
    if (head.type == static_cast<uint8_t>(TagType::kStructBegin)) {
      if (depth_ + depth >= kMaxNesting) return Fail("nesting deeper than %d", kMaxNesting);
      ++depth;
    } else if (head.type == static_cast<uint8_t>(TagType::kStructEnd)) {
      --depth;
      // Remembers whether the end head took one or two bytes, so that ReadStruct can cut it off
      // the body.
      last_end_head_ = head.length;
    } else if (int rc = SkipField(head.type)) {
      return rc;
    }
  }
  return kTagOk;
}

int TagStream::ReadInteger(int64_t& out, uint8_t tag, bool required, int widest, const char* name) {
  TagHead head;
  // An absent optional field leaves `out` unchanged, because the callers seed `value` with the
  // current value.
  if (int rc = ReadFieldHead(tag, required, head)) return rc == kTagAbsent ? kTagOk : rc;
  if (head.type == static_cast<uint8_t>(TagType::kZero)) {
    out = 0;
    return kTagOk;
  }
  // Types up to `widest` are accepted, and the payload width is 1 << type. Narrower stored forms
  // are widened with sign extension below: WriteInt32(-1), stored as the byte FF, reads back as
  // -1.
  if (head.type > widest) return Fail("read '%s' type mismatch, tag: %d, get type: %d.", name, tag, head.type);
  const unsigned width = 1u << head.type;
  if (int rc = Need(width)) return rc;
  const uint64_t raw = ReadBE(width);
  switch (width) {
    case 1: out = static_cast<int8_t>(raw); break;
    case 2: out = static_cast<int16_t>(raw); break;
    case 4: out = static_cast<int32_t>(raw); break;
    default: out = static_cast<int64_t>(raw); break;
  }
  return kTagOk;
}

int TagStream::ReadChar(int8_t& out, uint8_t tag) {
  int64_t value = out;
  // Char fields are always read as optional.
  int rc = ReadInteger(value, tag, false, 0, "Char");
  if (rc == kTagOk) out = static_cast<int8_t>(value);
  return rc;
}

int TagStream::ReadShort(int16_t& out, uint8_t tag, bool required) {
  int64_t value = out;
  int rc = ReadInteger(value, tag, required, 1, "Short");
  if (rc == kTagOk) out = static_cast<int16_t>(value);
  return rc;
}

int TagStream::ReadInt32(int32_t& out, uint8_t tag, bool required) {
  int64_t value = out;
  int rc = ReadInteger(value, tag, required, 2, "Int32");
  if (rc == kTagOk) out = static_cast<int32_t>(value);
  return rc;
}

int TagStream::ReadInt64(int64_t& out, uint8_t tag) {
  int64_t value = out;
  // Int64 fields are always read as required.
  int rc = ReadInteger(value, tag, true, 3, "Int64");
  if (rc == kTagOk) out = value;
  return rc;
}

int TagStream::ReadString(std::string& out, uint8_t tag, bool required) {
  TagHead head;
  if (int rc = ReadFieldHead(tag, required, head)) return rc == kTagAbsent ? kTagOk : rc;
  uint64_t length = 0;
  if (head.type == static_cast<uint8_t>(TagType::kString1)) {
    if (int rc = Need(1)) return rc;
    length = ReadBE(1);
  } else if (head.type == static_cast<uint8_t>(TagType::kString4)) {
    if (int rc = Need(4)) return rc;
    length = ReadBE(4);
    // A four-byte length above kMaxLongString is refused before Need even looks at the buffer.
    if (length > kMaxLongString) {
      return Fail("invalid string size, tag: %d, size: %d", tag, static_cast<int>(static_cast<uint32_t>(length)));
    }
  } else {
    return Fail("read 'string' type mismatch, tag: %d, get type: %d.", tag, head.type);
  }
  if (int rc = Need(length)) return rc;
  try {
    // An allocation failure is reported as kTagBadArgument instead of being thrown.
    out.assign(reinterpret_cast<const char*>(buffer_.data()) + position_, static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return kTagBadArgument;
  }
  position_ += static_cast<uint32_t>(length);
  return kTagOk;
}

int TagStream::ReadStringMap(StringMap& out, uint8_t tag, bool required) {
  TagHead head;
  if (int rc = ReadFieldHead(tag, required, head)) return rc == kTagAbsent ? kTagOk : rc;
  if (head.type != static_cast<uint8_t>(TagType::kMap)) {
    return Fail("read 'map' type mismatch, tag: %d, get type: %d.", tag, head.type);
  }
  int32_t count = 0;
  if (int rc = ReadCount(0, count)) return rc;
  if (count < 0) return Fail("invalid map, tag: %d, size: %d", tag, count);
  // Each entry needs a key and a value of at least one byte each. So when 2 * count exceeds the
  // remaining bytes, the count cannot be met and fails before the loop.
  if (2 * uint64_t(count) > remaining()) return Overflow();
  if (depth_ >= kMaxNesting) return Fail("nesting deeper than %d", kMaxNesting);
  ++depth_;
  int rc = kTagOk;
  for (int32_t i = 0; rc == kTagOk && i < count; ++i) {
    // Entries are appended to whatever `out` already holds. Each stored key or value is its whole
    // encoded field, head included, from `start` to where SkipField stopped.
    for (ElementArray* side : {&out.keys, &out.values}) {
      const uint32_t start = position_;
      TagHead field;
      rc = ReadHead(field);
      if (rc == kTagOk) {
        position_ += field.length;
        rc = SkipField(field.type);
      }
      if (rc == kTagOk && !side->Append(buffer_.view().substr(start, position_ - start))) rc = kTagBadArgument;
      // Stops at the first failure; entries stored before it stay in `out`.
      if (rc != kTagOk) break;
    }
  }
  --depth_;
  return rc;
}

int TagStream::ReadBytes(std::string& out, uint8_t tag) {
  TagHead head;
  // Byte lists are always read as required.
  if (int rc = ReadFieldHead(tag, true, head)) return rc;
  if (head.type != static_cast<uint8_t>(TagType::kByteList)) {
    return Fail("type mismatch, tag: %d, type: %d", tag, head.type);
  }
  TagHead inner;
  if (int rc = ReadHead(inner)) return rc;
  if (inner.type != static_cast<uint8_t>(TagType::kInt8)) {
    return Fail("type mismatch, tag: %d, type: %d, %d", tag, head.type, inner.type);
  }
  position_ += inner.length;
  int32_t count = 0;
  if (int rc = ReadCount(0, count)) return rc;
  if (count < 0) return Fail("invalid size, tag: %d, type: %d, %d, size: %d", tag, head.type, inner.type, count);
  if (int rc = Need(static_cast<uint64_t>(count))) return rc;
  try {
    out.assign(reinterpret_cast<const char*>(buffer_.data()) + position_, static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return kTagBadArgument;
  }
  position_ += static_cast<uint32_t>(count);
  return kTagOk;
}

int TagStream::ReadList(ElementArray& out) {
  // The list is always looked up at tag 4, whatever the calling structure is.
  constexpr uint8_t kListTag = 4;
  TagHead head;
  if (int rc = ReadFieldHead(kListTag, true, head)) return rc;
  if (head.type != static_cast<uint8_t>(TagType::kList)) {
    return Fail("read 'vector' type mismatch, tag: %d, get type: %d.", kListTag, head.type);
  }
  int32_t count = 0;
  if (int rc = ReadCount(0, count)) return rc;
  if (count < 0) return Fail("invalid size, tag: %d, type: %d, size: %d", kListTag, head.type, count);
  // Each element takes at least its one head byte, so a count above the remaining bytes fails at
  // once.
  if (uint64_t(count) > remaining()) return Overflow();
  if (depth_ >= kMaxNesting) return Fail("nesting deeper than %d", kMaxNesting);
  ++depth_;
  int rc = kTagOk;
  for (int32_t i = 0; rc == kTagOk && i < count; ++i) {
    const uint32_t start = position_;
    TagHead element;
    rc = ReadHead(element);
    if (rc == kTagOk) {
      position_ += element.length;
      rc = SkipField(element.type);
    }
    // Elements are kept as raw encoded bytes, heads included, which is the form WriteList writes
    // back.
    if (rc == kTagOk && !out.Append(buffer_.view().substr(start, position_ - start))) rc = kTagBadArgument;
  }
  --depth_;
  return rc;
}

int TagStream::ReadStruct(TagStruct& value) {
  TagHead head;
  // A structure is looked up at tag 0, where WriteStruct puts its heads.
  if (int rc = ReadFieldHead(0, true, head)) return rc;
  if (head.type != static_cast<uint8_t>(TagType::kStructBegin)) {
    return Fail("read 'struct' type mismatch, tag: %d, get type: %d.", 0, head.type);
  }
  if (depth_ >= kMaxNesting) return Fail("nesting deeper than %d", kMaxNesting);
  const uint32_t body_start = position_;
  ++depth_;
  // The structure is skipped first to find where it ends. Its body can then be parsed in a stream
  // that ends there, so the structure's ReadFrom cannot read past it.
  int rc = SkipStruct();
  --depth_;
  if (rc) return rc;
  // The body ends before the structure-end head that SkipStruct consumed last.
  TagStream body(buffer_.view().substr(body_start, position_ - body_start - last_end_head_), depth_ + 1);
  // position_ here already sits past the structure end, so the caller continues after it whatever
  // ReadFrom does. Inside the body, an optional field missing at the end is found absent when the
  // bytes run out.
  rc = value.ReadFrom(body);
  // The body's error message is copied back so that the caller sees it on this stream.
  if (rc == kTagMalformed) std::memcpy(error_, body.error_, sizeof(error_));
  return rc;
}

}  // namespace tavrix
