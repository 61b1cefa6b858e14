#pragma once
// The collector's tag/type binary encoding: every field starts with a head holding a small
// numeric tag and a type; integers travel in the smallest type that holds them; all
// multi-byte numbers are big-endian.
//
// Reading handles bytes from the network, so every count and length is checked against the
// bytes that remain before anything is allocated or copied, and nesting is capped.
//
// Portable on purpose (no Windows headers): the fuzzers build it natively.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix {

// Result codes of every codec and package operation; callers stop at the first non-zero one.
enum TagResult : int {
  kTagOk = 0,
  kTagMalformed = -3,    // malformed or unexpected input; the stream's error text says what
  kTagBadArgument = -5,  // missing input, impossible length, or out of memory
  kTagAbsent = -6,       // optional field absent (typed readers turn it into kTagOk)
};

// Field types, as carried in the low four bits of a head.
enum class TagType : uint8_t {
  kInt8 = 0,
  kInt16 = 1,
  kInt32 = 2,
  kInt64 = 3,
  kFloat = 4,
  kDouble = 5,
  kString1 = 6,
  kString4 = 7,
  kMap = 8,
  kList = 9,
  kStructBegin = 10,
  kStructEnd = 11,
  kZero = 12,
  kByteList = 13,
};

// A long string may declare at most this many bytes (100 MiB), whatever remains.
inline constexpr uint32_t kMaxLongString = 104857600;
// Lists, maps and structures nested deeper than this are refused as malformed.
inline constexpr int kMaxNesting = 64;

// Growable bytes followed by one NUL that is not content. Sizes are 32-bit on the wire;
// growth is computed in 64 bits and refused beyond what 32 bits can count.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::string_view bytes) { Append(bytes.data(), bytes.size()); }

  const uint8_t* data() const { return bytes_.empty() ? kEmpty : bytes_.data(); }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return static_cast<uint32_t>(bytes_.size()); }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), length_}; }
  std::string str() const { return std::string(view()); }

  // Capacity for n content bytes (plus the NUL); false when it cannot be had.
  bool Reserve(uint64_t n);
  bool Append(const void* bytes, uint64_t n);
  bool AppendFixed(const void* bytes, unsigned k);  // k = 1, 2, 4 or 8
  bool Assign(const void* bytes, uint64_t n);
  void Clear();

 private:
  static inline const uint8_t kEmpty[1] = {0};
  bool GrowTo(uint64_t capacity);
  std::vector<uint8_t> bytes_;  // size() is the capacity
  uint32_t length_ = 0;
};

// Encoded elements of a list or map side: element i is blob[offsets[i], offsets[i+1]).
class ElementArray {
 public:
  explicit ElementArray(std::string label = {}) : label_(std::move(label)) { offsets_.push_back(0); }

  const std::string& label() const { return label_; }
  int32_t count() const { return static_cast<int32_t>(offsets_.size() - 1); }
  std::string_view at(int32_t i) const {
    return std::string_view(blob_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  bool Append(std::string_view bytes);
  void Clear();

 private:
  std::string label_;
  std::vector<uint32_t> offsets_;
  std::string blob_;
};

// Keys and values in insertion order. Written from plain bytes; read back as the encoded
// fields (head included), as the collector's reader keeps them.
struct StringMap {
  explicit StringMap(std::string value_label = "string") : keys("string"), values(std::move(value_label)) {}
  int32_t count() const { return keys.count(); }
  bool Add(std::string_view key, std::string_view value) { return keys.Append(key) && values.Append(value); }
  void Clear() {
    keys.Clear();
    values.Clear();
  }
  ElementArray keys;
  ElementArray values;
};

class TagStream;

// A structure of the wire format: its fields are written and read without structure heads.
class TagStruct {
 public:
  virtual ~TagStruct() = default;
  virtual const char* type_name() const = 0;
  virtual int WriteTo(TagStream& out) const = 0;
  virtual int ReadFrom(TagStream& in) = 0;
};

struct TagHead {
  uint8_t type = 0;
  uint8_t tag = 0;
  uint8_t length = 0;  // 1 or 2 bytes
};

class TagStream {
 public:
  // An output stream (empty) or an input stream over a copy of `bytes`.
  TagStream() = default;
  explicit TagStream(std::string_view bytes, int depth = 0) : buffer_(bytes), depth_(depth) {}

  const ByteBuffer& buffer() const { return buffer_; }
  uint32_t position() const { return position_; }
  uint32_t remaining() const { return buffer_.length() - position_; }
  const char* error() const { return error_; }

  // --- Writing (appends at the end).
  int WriteHead(TagType type, uint8_t tag);
  int WriteChar(int8_t value, uint8_t tag);
  int WriteShort(int16_t value, uint8_t tag);
  int WriteInt32(int32_t value, uint8_t tag);
  int WriteInt64(int64_t value, uint8_t tag);
  int WriteString(std::string_view bytes, uint8_t tag);
  int WriteStringMap(const StringMap& map, uint8_t tag);
  int WriteBytes(std::string_view bytes, uint8_t tag);
  int WriteStruct(const TagStruct& value);  // always at tag 0
  // A list head, its count, then elements that are already encoded.
  int WriteList(const ElementArray& elements, uint8_t tag);
  int AppendRaw(std::string_view bytes);
  int AppendLength(uint32_t length);  // 1 byte below 256, else 4

  // --- Reading (consumes from the position).
  int ReadHead(TagHead& head);  // peeks only
  int SkipToTag(uint8_t tag);
  int SkipField(uint8_t type);
  int SkipStruct();
  // SkipToTag, then consume the head. Absent: kTagAbsent when optional, else kTagMalformed.
  int ReadFieldHead(uint8_t tag, bool required, TagHead& head);

  int ReadChar(int8_t& out, uint8_t tag);  // always optional
  int ReadShort(int16_t& out, uint8_t tag, bool required);
  int ReadInt32(int32_t& out, uint8_t tag, bool required);
  int ReadInt64(int64_t& out, uint8_t tag);  // always required
  int ReadString(std::string& out, uint8_t tag, bool required);
  int ReadStringMap(StringMap& out, uint8_t tag, bool required);
  int ReadBytes(std::string& out, uint8_t tag);  // required
  int ReadList(ElementArray& out);               // at tag 4, required
  int ReadStruct(TagStruct& value);              // at tag 0, required

  // Sets the error text (cut to 31 characters) and returns kTagMalformed.
  int Fail(const char* format, ...);

 private:
  int Overflow();
  int Need(uint64_t n);  // kTagOk when n bytes remain, else the overflow error
  uint64_t ReadBE(unsigned width);  // caller has checked Need(width)
  int WriteBE(uint64_t value, unsigned width);
  int ReadInteger(int64_t& out, uint8_t tag, bool required, int widest, const char* name);
  int SkipNested(uint8_t type);
  int ReadCount(uint8_t tag, int32_t& count);

  ByteBuffer buffer_;
  uint32_t position_ = 0;
  char error_[32] = {};
  uint8_t last_end_head_ = 1;  // length of the structure-end head SkipStruct met last
  int depth_ = 0;  // nesting of the field being read, across nested streams too
};

}  // namespace tavrix
