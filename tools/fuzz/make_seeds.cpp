// Writes a few well-formed inputs for the two fuzz targets: make_seeds <reader-dir> <reply-dir>.
#include <fstream>
#include <string>

#include "report/protocol/frame.h"

namespace {

// Each seed file is one leading mode byte followed by the encoded bytes, written in binary so no
// byte is translated.
void Put(const std::string& path, char mode, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << mode << bytes;
}

// Serializes any TagStruct through a fresh TagStream and returns the stream's whole buffer.
std::string Encode(const tavrix::TagStruct& value) {
  tavrix::TagStream out;
  value.WriteTo(out);
  return out.buffer().str();
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly two directory arguments are needed, the reader seeds directory and the reply seeds
  // directory; anything else exits with 2.
  if (argc != 3) return 2;
  const std::string reader = argv[1], reply = argv[2];
  auto request = tavrix::BuildRequestPackage("installer_stage", {{"a", "b=c"}, {"event_time", "1700000000000"}},
                                             "K7RQ2XTB9ZPH4LMC", 1);
  const std::string encoded = *tavrix::EncodeRequestPackage(*request);
  Put(reader + "/request", 2, encoded);
  // The event seed is the first event inside the request just built, so it matches what the
  // request carries.
  Put(reader + "/event", 8, std::string(request->events.at(0)));
  const auto socket = tavrix::NewSocketRequestPackage("body", std::string(172, 'A'));
  Put(reader + "/socket", 3, Encode(socket));

  tavrix::ResponsePackage detail;
  detail.result = -1;
  detail.text1 = "refused";
  tavrix::TagStream wrapped;
  wrapped.WriteStruct(detail);
  tavrix::AttributeMap attributes;
  // The wrapped ResponsePackage sits under the "detail" key, after an unrelated "other" entry.
  attributes.entries = {{"other", "x"}, {"detail", wrapped.buffer().str()}};
  tavrix::ResponseEnvelope envelope;
  envelope.attribute_block = Encode(attributes);
  envelope.field9.Add("k", "v");
  const std::string plain = Encode(envelope);
  Put(reader + "/envelope", 5, plain);
  Put(reader + "/attributes", 6, envelope.attribute_block);
  Put(reply + "/envelope", 1, plain);
  Put(reply + "/protected", 2, plain);
  tavrix::SocketResponsePackage response;
  response.body = *tavrix::CompressAndEncrypt(plain, "0123456789ABCDEF");
  const std::string fields = Encode(response);
  // The two-byte big-endian length counts itself and the trailing "\r\n" as well as the fields.
  // For example, 100 field bytes give total 104, written as 0x00 0x68.
  const size_t total = fields.size() + 4;
  Put(reply + "/reply", 0, std::string{static_cast<char>(total >> 8), static_cast<char>(total & 0xFF)} + fields + "\r\n");
  Put(reader + "/response", 4, fields);
  return 0;
}
