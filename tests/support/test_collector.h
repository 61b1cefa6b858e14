#pragma once
// A telemetry collector of our own on 127.0.0.1 for tests: it takes each upload, decodes it
// as the real collector would (frame, socket package, the session key unwrapped with the test
// private key, gzip and AES, the request package and its event record) and answers as told.
// Its key pair is made at build time (make-test-collector-key.sh).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "report/protocol/packages.h"

namespace test {

// The public key the client under test must use, as PEM text.
std::string TestCollectorPublicKey();

struct ReceivedUpload {
  std::string frame;       // every byte the client sent
  bool decoded = false;    // the whole chain below decoded
  std::string error;       // where decoding stopped
  std::vector<std::pair<std::string, std::string>> attributes;  // header attributes, wire order
  std::string session_key;  // unwrapped from "lum_key"
  std::string request_fields;  // the decrypted, inflated request package fields
  tavrix::RequestPackage package;
  tavrix::EventRecord event;
  std::vector<std::pair<std::string, std::string>> params;  // the event's map, wire order
};

class TestCollector {
 public:
  enum class Answer {
    kAccept,   // a response package with `result` (0 unless set)
    kRefuse,   // result -1
    kEmpty,    // closes without a byte
    kGarbage,  // bytes that decode to nothing
    kDelay,    // says nothing until ReleaseDelayed() or Stop(), then closes
    kClose,    // resets the connection without reading
    kResetAfterRequest,  // waits until the whole request is there, then resets without reading it
    kOversized,  // answers 70 KiB, more than a client should read
    kTrickle,  // answers one byte every 2 s until the client goes or Stop(); counts as delayed
  };

  // Listens on 127.0.0.1 at a port the system picks; throws std::runtime_error on failure.
  explicit TestCollector(Answer answer = Answer::kAccept);
  ~TestCollector();  // Stop()
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;

  uint16_t port() const;
  void SetAnswer(Answer answer, int32_t result = 0);

  std::vector<ReceivedUpload> uploads() const;
  // Connections accepted so far (kClose connections included).
  size_t connections() const;
  bool WaitForConnections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Uploads read whole (decoded or not) so far.
  bool WaitForUploads(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // kResetAfterRequest connections reset once their whole request had arrived.
  size_t resets_after_request() const;
  size_t delayed() const;  // connections held by kDelay right now
  bool WaitForDelayed(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ReleaseDelayed();
  void Stop();

  // Decodes what a client sent, with the test private key.
  static ReceivedUpload Decode(const std::string& frame);
  // A reply frame carrying a response package with `result`, protected with `session_key`.
  static std::string MakeReply(int32_t result, const std::string& session_key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test
