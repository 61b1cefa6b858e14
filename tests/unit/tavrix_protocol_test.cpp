// The collector's wire format: codec, packages, frame protection, framing and reply judgement.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "report/protocol/frame.h"
#include "test_collector.h"

namespace {

using namespace tavrix;

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string Encoded(const TagStruct& value) {
  TagStream out;
  EXPECT_EQ(value.WriteTo(out), kTagOk);
  return out.buffer().str();
}

// ------------------------------------------------------------------ codec

// Integers go in the smallest type; zero is one head byte; tags from 15 take a second byte.
TEST(TagCodec, IntegersTakeTheSmallestType) {
  struct Case {
    int64_t value;
    uint8_t tag;
    std::string hex;
  } cases[] = {
      {0, 3, "3C"},
      {127, 0, "00 7F"},
      {128, 0, "01 00 80"},
      {-128, 1, "10 80"},
      {-129, 1, "11 FF 7F"},
      {32767, 2, "21 7F FF"},
      {32768, 2, "22 00 00 80 00"},
      {2147483647, 4, "42 7F FF FF FF"},
      {2147483648LL, 4, "43 00 00 00 00 80 00 00 00"},
      {std::numeric_limits<int64_t>::min(), 14, "E3 80 00 00 00 00 00 00 00"},
      {-1, 15, "F0 0F FF"},
      {0, 200, "FC C8"},
  };
  for (const auto& c : cases) {
    TagStream out;
    ASSERT_EQ(out.WriteInt64(c.value, c.tag), kTagOk);
    EXPECT_EQ(Hex(out.buffer().view()), c.hex) << c.value;
    TagStream in(out.buffer().view());
    int64_t back = 7;
    ASSERT_EQ(in.ReadInt64(back, c.tag), kTagOk) << c.value;
    EXPECT_EQ(back, c.value);
  }
}

// Short strings (up to 255 bytes) carry a 1-byte length, longer ones 4 bytes.
TEST(TagCodec, StringLengthPicksTheType) {
  for (size_t length : {size_t{0}, size_t{255}, size_t{256}}) {
    const std::string text(length, 'x');
    TagStream out;
    ASSERT_EQ(out.WriteString(text, 1), kTagOk);
    const std::string head = length < 256 ? Bytes({0x16, int(length)}) : Bytes({0x17, 0, 0, 1, 0});
    EXPECT_EQ(Hex(out.buffer().view().substr(0, head.size())), Hex(head));
    TagStream in(out.buffer().view());
    std::string back = "old";
    ASSERT_EQ(in.ReadString(back, 1, true), kTagOk);
    EXPECT_EQ(back, text);
  }
}

// Readers accept narrower integers (sign-extended) and refuse wider ones with the reason.
TEST(TagCodec, ReadersWidenButNeverNarrow) {
  TagStream minus_one(Bytes({0x00, 0xFF}));
  int32_t value = 0;
  ASSERT_EQ(minus_one.ReadInt32(value, 0, true), kTagOk);
  EXPECT_EQ(value, -1);

  TagStream wide(Bytes({0x01, 0x01, 0x00}));
  int8_t small = 5;
  EXPECT_EQ(wide.ReadChar(small, 0), kTagMalformed);
  EXPECT_STREQ(wide.error(), "read 'Char' type mismatch, tag:");  // cut to 31 characters
  EXPECT_EQ(small, 5);

  TagStream text(Bytes({0x06, 0x00}));
  EXPECT_EQ(text.ReadInt32(value, 0, true), kTagMalformed);
}

// An absent optional field is skipped over without losing the later fields.
TEST(TagCodec, AbsentOptionalFieldLeavesLaterFieldsReadable) {
  TagStream out;
  ASSERT_EQ(out.WriteString("a", 1), kTagOk);
  ASSERT_EQ(out.WriteInt32(70000, 5), kTagOk);
  TagStream in(out.buffer().view());
  int16_t missing = 42;
  EXPECT_EQ(in.ReadShort(missing, 3, false), kTagOk);
  EXPECT_EQ(missing, 42);
  EXPECT_EQ(in.position(), 3u);  // at the tag-5 head
  int32_t later = 0;
  ASSERT_EQ(in.ReadInt32(later, 5, true), kTagOk);
  EXPECT_EQ(later, 70000);
  EXPECT_EQ(in.ReadInt32(later, 6, true), kTagMalformed);
  EXPECT_STREQ(in.error(), "require field not exist, tag: 6");
}

// A structure end met while searching stops the search; a greater tag too.
TEST(TagCodec, SearchStopsAtStructEndAndGreaterTag) {
  TagStream at_end(Bytes({0x0C, 0x1C, 0x0B, 0x2C}));
  EXPECT_EQ(at_end.SkipToTag(5), kTagMalformed);
  EXPECT_STREQ(at_end.error(), "tag 0 not found");
  TagStream greater(Bytes({0x0C, 0x7C}));
  EXPECT_EQ(greater.SkipToTag(5), kTagMalformed);
  EXPECT_STREQ(greater.error(), "tag 7 not found");
}

// Byte lists, lists and structures keep their exact layouts and read back.
TEST(TagCodec, ContainersRoundTrip) {
  TagStream out;
  ASSERT_EQ(out.WriteBytes("xyz", 6), kTagOk);
  EXPECT_EQ(Hex(out.buffer().view()), "6D 00 00 03 78 79 7A");
  ElementArray elements("string");
  ASSERT_TRUE(elements.Append(Bytes({0x06, 0x01, 'a'})));
  ASSERT_TRUE(elements.Append(Bytes({0x0C})));
  ASSERT_EQ(out.WriteList(elements, 4), kTagOk);
  EXPECT_EQ(Hex(out.buffer().view().substr(7)), "49 00 02 06 01 61 0C");

  TagStream in(out.buffer().view());
  std::string bytes;
  ASSERT_EQ(in.ReadBytes(bytes, 6), kTagOk);
  EXPECT_EQ(bytes, "xyz");
  ElementArray back;
  ASSERT_EQ(in.ReadList(back), kTagOk);
  ASSERT_EQ(back.count(), 2);
  EXPECT_EQ(Hex(back.at(0)), "06 01 61");
  EXPECT_EQ(Hex(back.at(1)), "0C");
}

// Lengths and counts from outside are checked against what remains before anything is
// allocated, and nesting is capped.
TEST(TagCodec, HostileLengthsCountsAndNestingAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error_prefix;
  } cases[] = {
      {"long string over 100 MiB", Bytes({0x07, 0x06, 0x40, 0x00, 0x01}), "invalid string size, tag: 0, si"},
      {"long string past the end", Bytes({0x07, 0x00, 0x10, 0x00, 0x00, 'a'}), "buffer overflow when peekBuf, o"},
      {"short string past the end", Bytes({0x06, 0x05, 'a'}), "buffer overflow when peekBuf, o"},
      {"map of 2^31-1 entries", Bytes({0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x06, 0x00}), "buffer overflow when peekBuf, o"},
      {"negative map count", Bytes({0x08, 0x00, 0xFF}), "invalid map, tag: 0, size: -1"},
      {"byte list with negative count", Bytes({0x0D, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFE}), "invalid size, tag: 0, type: 13,"},
      {"byte list past the end", Bytes({0x0D, 0x00, 0x01, 0x7F, 0xFF, 'a'}), "buffer overflow when peekBuf, o"},
      {"byte list without its inner head", Bytes({0x0D, 0x0C}), "type mismatch, tag: 0, type: 13"},
      {"head cut after 0xF0", Bytes({0xF6}), "require field not exist, tag: 0"},
  };
  for (const auto& c : cases) {
    TagStream in(c.bytes);
    std::string text;
    StringMap map;
    int rc;
    if (c.bytes[0] == 0x08) {
      rc = in.ReadStringMap(map, 0, true);
    } else if (c.bytes[0] == 0x0D) {
      rc = in.ReadBytes(text, 0);
    } else {
      rc = in.ReadString(text, 0, true);
    }
    EXPECT_EQ(rc, kTagMalformed) << c.what;
    EXPECT_EQ(std::string(in.error()).substr(0, 31), c.error_prefix) << c.what;
  }

  std::string lists = Bytes({0x00, 0x01});  // the outer list's count, after its head
  for (int i = 0; i < 200; ++i) lists += Bytes({0x09, 0x00, 0x01});
  lists += Bytes({0x0C});
  TagStream deep_lists(lists);
  EXPECT_EQ(deep_lists.SkipField(9), kTagMalformed);
  EXPECT_STREQ(deep_lists.error(), "nesting deeper than 64");

  TagStream deep_structs(std::string(200, '\x0A') + std::string(200, '\x0B'));
  EXPECT_EQ(deep_structs.SkipStruct(), kTagMalformed);
  EXPECT_STREQ(deep_structs.error(), "nesting deeper than 64");

  TagStream shallow_structs(std::string(60, '\x0A') + std::string(61, '\x0B'));
  EXPECT_EQ(shallow_structs.SkipStruct(), kTagOk);
}

// Buffer sizes are computed in 64 bits: a reservation that would wrap 32 bits fails.
TEST(TagCodec, BufferSizesDoNotWrap) {
  ByteBuffer buffer;
  EXPECT_FALSE(buffer.Reserve(std::numeric_limits<uint32_t>::max()));
  EXPECT_TRUE(buffer.Reserve(10));
  EXPECT_EQ(buffer.capacity(), 11u);
  ASSERT_TRUE(buffer.Append("abc", 3));
  EXPECT_EQ(buffer.data()[3], 0);  // always followed by a NUL
}

// ------------------------------------------------------------------ packages

constexpr char kAppKey[] = "K7RQ2XTB9ZPH4LMC";

// The whole request package for one event, byte for byte.
TEST(TelemetryPackages, RequestPackageGoldenBytes) {
  const EventParams params = {{"k", "a=b&c|d+e"}, {"event_time", "1700000000000abc"}};
  auto package = BuildRequestPackage("dt_clck", params, kAppKey, 5);
  ASSERT_TRUE(package);
  auto encoded = EncodeRequestPackage(*package);
  ASSERT_TRUE(encoded);
  const std::string expected =
      Bytes({0x00, 0x02, 0x16, 0x10}) + kAppKey + Bytes({0x26, 0x00, 0x36, 0x07}) + "1.1.2.3" +
      Bytes({0x49, 0x00, 0x01, 0x0A}) +
      // event record: tags 0-2 empty, the code, tag 4 zero, the map in key order
      Bytes({0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x07}) + "dt_clck" + Bytes({0x4C, 0x58, 0x00, 0x02}) +
      Bytes({0x06, 0x0A}) + "event_time" + Bytes({0x16, 0x10}) + "1700000000000abc" + Bytes({0x06, 0x01}) + "k" +
      Bytes({0x16, 0x11}) + "a%3Db%26c%7Cd%2Be" +
      // empty byte list, the time as int64, flag, tag 9, tag 10
      Bytes({0x6D, 0x00, 0x0C, 0x73, 0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00, 0x80, 0x01, 0x90, 0x01, 0xA6, 0x00,
             0x0B}) +
      Bytes({0x56, 0x00, 0x68, 0x0C, 0x76, 0x00, 0x86, 0x00, 0x96, 0x00, 0xA6, 0x03}) + "win";
  EXPECT_EQ(Hex(*encoded), Hex(expected));

  // Read back as the collector does.
  RequestPackage back;
  TagStream in(*encoded);
  ASSERT_EQ(back.ReadFrom(in), kTagOk) << in.error();
  EventRecord record;
  TagStream event(back.events.at(0));
  ASSERT_EQ(event.ReadStruct(record), kTagOk) << event.error();
  EXPECT_EQ(record.event_code, "dt_clck");
  EXPECT_EQ(record.event_time, 1700000000000);
}

// Event time: a leading signed decimal of "event_time", else now.
TEST(TelemetryPackages, EventTimeParam) {
  struct Case {
    const char* value;
    int64_t expected;
  } cases[] = {
      {"1700000000000abc", 1700000000000}, {"  -42", -42},  {"+7", 7}, {"abc", 99}, {"", 99},
      {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", 99},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(GetEventTimeParam({{"event_time", c.value}}, 99), c.expected) << c.value;
  EXPECT_EQ(GetEventTimeParam({{"other", "5"}}, 99), 99);
}

// Values are escaped (line breaks become spaces), keys are not, and a value ends at a NUL.
TEST(TelemetryPackages, ParameterEscaping) {
  EXPECT_EQ(EscapeParamValue("a=b&c|d+e"), "a%3Db%26c%7Cd%2Be");
  EXPECT_EQ(EscapeParamValue("one\r\ntwo"), "one  two");
  EXPECT_EQ(EscapeParamValue(""), "");
  auto package = BuildRequestPackage(std::string("code\0tail", 9), {{"k=&", std::string("v\0w", 3)}}, kAppKey, 1);
  ASSERT_TRUE(package);
  EventRecord record;
  TagStream in(package->events.at(0));
  ASSERT_EQ(in.ReadStruct(record), kTagOk);
  EXPECT_EQ(record.event_code, "code");
  ASSERT_EQ(record.params.count(), 1);
  EXPECT_EQ(Hex(record.params.keys.at(0)), Hex(Bytes({0x06, 0x03}) + "k=&"));
  EXPECT_EQ(Hex(record.params.values.at(0)), Hex(Bytes({0x16, 0x01}) + "v"));
}

// The socket package: seven header attributes in their order, then the body as a byte list.
TEST(TelemetryPackages, SocketFrameGoldenBytes) {
  const std::string header(172, 'H');
  auto frame = FrameSocketRequest(NewSocketRequestPackage("0123456789abcdef", header));
  ASSERT_TRUE(frame);
  std::string fields = Bytes({0x08, 0x00, 0x07});
  const std::pair<std::string, std::string> attributes[] = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},        {"cmd", "request_v2"},
      {"lum_key", header},   {"dov_version", "3.0"},   {"TYPE_COMPRESS", "2"},
  };
  for (const auto& [key, value] : attributes) {
    fields += Bytes({0x06, int(key.size())}) + key + Bytes({0x16, int(value.size())}) + value;
  }
  fields += Bytes({0x1D, 0x00, 0x00, 0x10}) + "0123456789abcdef";
  const size_t total = fields.size() + 4;
  EXPECT_EQ(Hex(*frame), Hex(Bytes({int(total >> 8), int(total & 0xFF)}) + fields + "\r\n"));
}

// A frame reaching 64 KiB cannot carry its length and is refused, not sent wrapped.
TEST(TelemetryPackages, FrameOf64KiBIsRefused) {
  const std::string header(172, 'H');
  // Fields: the attributes (309 bytes here) + the byte-list head and count (6) + the body.
  const size_t overhead = FrameSocketRequest(NewSocketRequestPackage(std::string(40000, 'b'), header))->size() - 40000;
  EXPECT_TRUE(FrameSocketRequest(NewSocketRequestPackage(std::string(65535 - overhead, 'b'), header)));
  EXPECT_FALSE(FrameSocketRequest(NewSocketRequestPackage(std::string(65536 - overhead, 'b'), header)));
}

// ------------------------------------------------------------------ frame protection

constexpr char kKey[] = "0123456789ABCDEF";

// Padding adds n bytes of value n; AES-128-CBC uses the key text as key and IV.
TEST(FrameProtection, PaddingAndCipherMatchTheReference) {
  EXPECT_EQ(PadToBlocks(std::string(31, 'x')).back(), '\x01');
  EXPECT_EQ(PadToBlocks("").size(), 16u);
  const std::string padded = PadToBlocks("0123456789ABCDEF0123456789ABCDEF");
  ASSERT_EQ(padded.size(), 48u);
  EXPECT_EQ(padded.substr(32), std::string(16, '\x10'));
  auto cipher = Aes128CbcEncrypt(kKey, padded);
  ASSERT_TRUE(cipher);
  // Made with the reference command-line tool (aes-128-cbc, -nopad).
  EXPECT_EQ(Hex(*cipher),
            "9D 2C DA 90 1B 68 2D 33 59 70 9A 5A B2 41 96 24 9B 45 A2 28 33 37 42 2B 05 28 6B A9 DE 73 B0 FE "
            "69 EA F9 21 66 ED 9A D0 36 E9 56 39 0B 8A 25 A9");
  EXPECT_EQ(Aes128CbcDecrypt(kKey, *cipher), padded);
  EXPECT_FALSE(Aes128CbcEncrypt(kKey, std::string(15, 'a')));
  EXPECT_FALSE(Aes128CbcEncrypt("short", padded));
}

// A protected body is gzip (window bits 31) under the cipher; its padding is ignored on the way back.
TEST(FrameProtection, ProtectedBodiesRoundTrip) {
  const std::string text = "the event record, several times: " + std::string(300, 'e');
  auto body = CompressAndEncrypt(text, kKey);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size() % 16, 0u);
  auto plain = Aes128CbcDecrypt(kKey, *body);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Hex(plain->substr(0, 2)), "1F 8B");  // a gzip member
  EXPECT_EQ(DecryptAndInflate(*body, kKey), text);
  EXPECT_FALSE(DecryptAndInflate(*body, "FEDCBA9876543210"));
}

// What a fresh deflater with the protocol's settings writes for `in`.
std::string FreshGzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Deflaters are kept between bodies: whatever came before (a body past the output window, one
// on another thread at the same time), each body compresses exactly as with a fresh deflater.
TEST(FrameProtection, KeptDeflatersWriteWhatFreshOnesWrite) {
  std::string noisy;
  for (uint32_t i = 0, x = 1; i < 100000; ++i) noisy += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::vector<std::string> inputs = {"event one", noisy, "event one", "", std::string(5000, 'q') + "event one"};
  auto check = [&](int round) {
    for (const std::string& in : inputs) {
      std::string out;
      ASSERT_EQ(GzipCompress(in, out), 1) << round;
      EXPECT_EQ(out, FreshGzip(in)) << "round " << round << ", input of " << in.size() << " bytes";
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { for (int round = 0; round < 5; ++round) check(t * 10 + round); });
  for (auto& thread : threads) thread.join();
  check(-1);
}

// Replies that are empty, misaligned, not gzip, or inflate past 1 MiB give nothing; a
// stream cut short gives what it holds.
TEST(FrameProtection, UndecodableBodies) {
  std::string big;
  ASSERT_EQ(GzipCompress(std::string(kMaxInflatedReply + 1, '\0'), big), 1);
  std::string exact;
  ASSERT_EQ(GzipCompress(std::string(kMaxInflatedReply, '\0'), exact), 1);
  std::string out;
  EXPECT_EQ(GzipDecompress(big, out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(GzipDecompress(exact, out), 0);
  EXPECT_EQ(out.size(), kMaxInflatedReply);

  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"misaligned", std::string(17, 'a')},
      {"not gzip", *Aes128CbcEncrypt(kKey, PadToBlocks("plain text"))},
      {"inflates past 1 MiB", *Aes128CbcEncrypt(kKey, PadToBlocks(big))},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecryptAndInflate(c.body, kKey)) << c.what;

  std::string stream;
  ASSERT_EQ(GzipCompress(std::string(40000, 'z') + "tail", stream), 1);
  ASSERT_EQ(GzipDecompress(stream.substr(0, stream.size() - 8), out), 0);  // without the gzip trailer
  EXPECT_EQ(out, std::string(40000, 'z') + "tail");
}

// The session key is 16 upper-case hex characters; wrapping needs a 1024-bit key to give 172.
TEST(FrameProtection, SessionKeyWrapping) {
  const unsigned char random[8] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0xFF};
  EXPECT_EQ(FormatSessionKey(random), "0A1B2C3D4E5F60FF");
  const std::string pem = test::TestCollectorPublicKey();
  auto material = WrapSessionKey(pem, "0A1B2C3D4E5F60FF");
  ASSERT_TRUE(material);
  EXPECT_EQ(material->key_header.size(), 172u);
  EXPECT_EQ(material->key_header.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // PKCS #1 v1.5 is randomised: the same key wraps differently each time.
  EXPECT_NE(WrapSessionKey(pem, "0A1B2C3D4E5F60FF")->key_header, material->key_header);
  EXPECT_EQ(RsaEncryptToBase64("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "x"), "");
  EXPECT_FALSE(WrapSessionKey(pem, "short"));
}

// ------------------------------------------------------------------ reply judgement

std::string ReplyFrame(const SocketResponsePackage& package) {
  const std::string fields = Encoded(package);
  const size_t total = fields.size() + 4;
  return Bytes({int(total >> 8), int(total & 0xFF)}) + fields + "\r\n";
}

std::string ProtectedEnvelope(const AttributeMap& attributes) {
  ResponseEnvelope envelope;
  envelope.attribute_block = Encoded(attributes);
  return *CompressAndEncrypt(Encoded(envelope), kKey);
}

std::string Detail(int32_t result) {
  ResponsePackage response;
  response.result = result;
  TagStream out;
  EXPECT_EQ(out.WriteStruct(response), kTagOk);
  return out.buffer().str();
}

// Only an explicit result of -1 refuses; empty, short, misaligned or undecodable replies pass.
TEST(ReplyJudgement, VerdictTable) {
  const std::string key = "0123456789ABCDEF";
  auto reply_with = [&](const AttributeMap& attributes) {
    SocketResponsePackage package;
    package.body = ProtectedEnvelope(attributes);
    return ReplyFrame(package);
  };
  AttributeMap refused, accepted0, accepted1, no_detail, broken_detail;
  refused.entries = {{"x", "y"}, {"detail", Detail(-1)}};
  accepted0.entries = {{"detail", Detail(0)}};
  accepted1.entries = {{"detail", Detail(1)}, {"detail", Detail(-1)}};  // the first one counts
  no_detail.entries = {{"details", Detail(-1)}};
  broken_detail.entries = {{"detail", Detail(-1).substr(0, 3)}};
  SocketResponsePackage misaligned;
  misaligned.body = std::string(33, 'm');

  struct Case {
    const char* what;
    std::string reply;
    ReplyVerdict verdict;
  } cases[] = {
      {"refused", reply_with(refused), ReplyVerdict::kRefused},
      {"result 0", reply_with(accepted0), ReplyVerdict::kAccepted},
      {"result 1", reply_with(accepted1), ReplyVerdict::kAccepted},
      {"empty", "", ReplyVerdict::kEmptyAsAccepted},
      {"three bytes", "abc", ReplyVerdict::kUndecodableAsAccepted},
      {"no detail", reply_with(no_detail), ReplyVerdict::kUndecodableAsAccepted},
      {"cut detail", reply_with(broken_detail), ReplyVerdict::kUndecodableAsAccepted},
      {"misaligned body", ReplyFrame(misaligned), ReplyVerdict::kUndecodableAsAccepted},
      {"reply cut inside its fields", reply_with(refused).substr(0, 20), ReplyVerdict::kUndecodableAsAccepted},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeReply(c.reply, key), c.verdict) << c.what;
}

// A reply whose socket package breaks after its body still counts: fields read before stay.
TEST(ReplyJudgement, FieldsBeforeADecodingErrorStay) {
  AttributeMap refused;
  refused.entries = {{"detail", Detail(-1)}};
  SocketResponsePackage package;
  package.body = ProtectedEnvelope(refused);
  std::string fields = Encoded(package) + Bytes({0x37, 0x7F, 0xFF, 0xFF, 0xFF});  // tag 3 past the end
  const size_t total = fields.size() + 4;
  const std::string reply = Bytes({int(total >> 8), int(total & 0xFF)}) + fields + "\r\n";
  const ParsedSocketResponse parsed = ParseSocketResponse(reply);
  EXPECT_FALSE(parsed.complete);
  EXPECT_EQ(JudgeReply(reply, "0123456789ABCDEF"), ReplyVerdict::kRefused);
}

}  // namespace
