// Packets, client types and envelopes: the wire text byte for byte, defaults, and refusal of bad fields.
#include <windows.h>

#include <gtest/gtest.h>

#include "ipc/client_type.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"

namespace {

using ipc::ClientType;
using ipc::IpcPacket;
using ipc::Json;

// Only the "Global\\" prefix depends on the second argument of MakeIpcInitedMutexName; the rest of
// the mutex name is the type's name.
TEST(ClientTypes, NamesAndMutexNames) {
  EXPECT_EQ(ipc::ClientTypeName(ClientType::kInstaller), "Installer");
  EXPECT_EQ(ipc::ClientTypeName(ClientType::kInstallerDownloader), "InstallerDownloader");
  EXPECT_EQ(ipc::ClientTypeName(ClientType::kRUvIdurovode), "rUvIdurovode");
  EXPECT_EQ(ipc::ClientTypeName(ClientType::kAppletSdkAdapter), "AppletSdkAdapter");
  // Values with no name, negative ones and 0 included, all come back as "UNKNOWN" rather than
  // failing, so unnamed types share one name.
  for (int32_t value : {0, 10007, 10012, 12345, -1}) {
    EXPECT_EQ(ipc::ClientTypeName(static_cast<ClientType>(value)), "UNKNOWN") << value;
  }
  EXPECT_EQ(ipc::MakeIpcInitedMutexName(ClientType::kInstaller, true), "Global\\corvane_ipc_inited_Installer");
  EXPECT_EQ(ipc::MakeIpcInitedMutexName(ClientType::kPccvnSdk, false), "corvane_ipc_inited_PccvnSdk");
  EXPECT_EQ(ipc::ClientTypeFromName("PccvnSdk"), ClientType::kPccvnSdk);
}

// The wire text has keys in sorted order and no whitespace, writes non-ASCII as raw UTF-8 bytes (é
// as C3 A9) and ends with one NUL byte.
TEST(IpcPacketText, NewPacketIsSortedCompactAndNulTerminated) {
  IpcPacket packet(ClientType::kInstaller, ClientType::kPccvnSdk, 80005, Json{{"state", "start_install"}, {"a", "é"}},
                   true);
  // Construction fills in the sender's own pid, target pid 0 and a 36-character unique id.
  EXPECT_EQ(packet.from_process_id, ::GetCurrentProcessId());
  EXPECT_EQ(packet.to_process_id, 0u);
  ASSERT_TRUE(packet.unique_id.has_value());
  EXPECT_EQ(packet.unique_id->size(), 36u);
  // The clock, random id, uac flag and process id are overwritten so that the expected text is
  // fixed.
  packet.send_time_us = 1700000000000000ull;
  packet.unique_id = "00000000-0000-0000-0000-000000000001";
  packet.uac = true;
  packet.from_process_id = 42;
  // From and to are written as plain numbers: kInstaller is 10008 and kPccvnSdk is 20001.
  const std::string expected =
      std::string("{\"data\":{\"a\":\"\xC3\xA9\",\"state\":\"start_install\"},\"from\":10008,\"from_process_id\":42,"
                  "\"handle_self_ipc\":true,\"msg_id\":80005,\"send_time_us\":1700000000000000,\"to\":20001,"
                  "\"to_process_id\":0,\"uac\":true,\"unique_id\":\"00000000-0000-0000-0000-000000000001\"}") +
      '\0';
  EXPECT_EQ(ipc::PacketWireText(packet), expected);

  // Parsing the text and serialising it again must give the same bytes, trailing NUL included.
  const IpcPacket back = ipc::ParseIpcPacket(expected);
  EXPECT_EQ(ipc::PacketWireText(back), expected);
}

TEST(IpcPacketText, ReceivedTextGetsDefaultsAndTruncatedNumbers) {
  const IpcPacket packet = ipc::ParseIpcPacket(R"({"from":10001.9,"to":10008,"msg_id":-50003.7,"data":null})");
  EXPECT_EQ(packet.from, ClientType::kAppStore);
  EXPECT_EQ(packet.msg_id, -50003);
  // Absent optional fields take defaults: uac true, handle_self_ipc false, both process ids 0, and
  // send time and response channel unset.
  EXPECT_EQ(packet.uac, true);
  EXPECT_EQ(packet.handle_self_ipc, false);
  EXPECT_EQ(packet.from_process_id, 0u);
  EXPECT_EQ(packet.to_process_id, 0u);
  EXPECT_FALSE(packet.send_time_us.has_value());
  EXPECT_FALSE(packet.response_channel.has_value());
  // Text after the NUL is not part of the packet.
  EXPECT_NO_THROW(ipc::ParseIpcPacket(std::string(R"({"from":1,"to":2,"msg_id":3,"data":4})") + '\0' + "garbage"));
}

// Each text must throw: wrong JSON types, values outside 32 bits, negative ids and response
// channels with disallowed names are refused, not coerced.
TEST(IpcPacketText, EveryBadFieldIsRefused) {
  // Packs 100000 nested arrays into the data field; this depth must end in a throw.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"from":1,"to":2,"msg_id":3})",                                   // no data
      R"({"to":2,"msg_id":3,"data":0})",                                   // no from
      R"({"from":"1","to":2,"msg_id":3,"data":0})",                         // text for a number
      R"({"from":1,"to":2,"msg_id":2147483648,"data":0})",                  // beyond 32 bits
      R"({"from":1,"to":-2147483649,"msg_id":3,"data":0})",
      R"({"from":1e300,"to":2,"msg_id":3,"data":0})",
      R"({"from":1,"to":2,"msg_id":3,"data":0,"uac":1})",                   // number for a boolean
      R"({"from":1,"to":2,"msg_id":3,"data":0,"handle_self_ipc":"true"})",
      R"({"from":1,"to":2,"msg_id":3,"data":0,"to_process_id":-1})",        // negative id
      R"({"from":1,"to":2,"msg_id":3,"data":0,"from_process_id":null})",
      R"({"from":1,"to":2,"msg_id":3,"data":0,"send_time_us":"1"})",
      R"({"from":1,"to":2,"msg_id":3,"data":0,"unique_id":7})",
      R"({"from":1,"to":2,"msg_id":3,"data":0,"response_channel":["x"]})",
      R"({"from":1,"to":2,"msg_id":3,"data":0,"response_channel":"..\\Global\\AppStore"})",
      R"({"from":1,"to":2,"msg_id":3,"data":0,"response_channel":"AppStore"})",  // a client's own channel
      R"({"from":1,"to":2,"msg_id":3,"data":0,"response_channel":"appstore"})",  // the same kernel objects
      R"({"from":1,"to":2,"msg_id":3,"data":0,"response_channel":"INSTALLER"})",
      R"({"from":1,"to":2,"msg_id":3,"data":0,"response_channel":"unknown"})",
      R"({"from":1,"to":2,"msg_id":3,"data":0,"response_channel":"a\nb"})",
      "{\"from\":1,\"to\":2,\"msg_id\":3,\"data\":\"\xFF\xFE\"}",           // not UTF-8
  };
  // Streaming the text names the failing case in the test output.
  for (const char* text : bad) EXPECT_ANY_THROW(ipc::ParseIpcPacket(text)) << text;
  // Checks that a unique_id of 65 characters is over the accepted length.
  EXPECT_ANY_THROW(ipc::ParseIpcPacket(R"({"from":1,"to":2,"msg_id":3,"data":0,"unique_id":")" +
                                       std::string(65, 'a') + "\"}"));
  EXPECT_ANY_THROW(ipc::ParseIpcPacket(R"({"from":1,"to":2,"msg_id":3,"data":)" + deep + "}"));
}

// Envelopes also serialise with sorted keys; reading one returns nullopt instead of throwing.
TEST(QueryEnvelope, BuildAndRead) {
  EXPECT_EQ(ipc::MakeQueryEnvelope(50001, Json{{"x", 1}}).dump(), R"({"data":{"x":1},"query_id":50001})");
  // A query_id of 1.0 reads as 1, so whole-valued floats pass.
  const auto envelope = ipc::ParseQueryEnvelope(Json::parse(R"({"query_id":1.0,"data":null})"));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->query_id, 1);
  for (const char* bad : {R"({"data":1})", R"({"query_id":1})", R"({"query_id":"1","data":1})", "[]",
                          R"({"query_id":4294967296,"data":1})"}) {
    EXPECT_FALSE(ipc::ParseQueryEnvelope(Json::parse(bad)).has_value()) << bad;
  }
}

// FilterReason returns null to accept, otherwise the reason of the first failing check: target
// type, then target pid, then self-sent.
TEST(ReceiveFilters, TargetTypeThenProcessThenSelf) {
  // This is the receiving process's pid; a packet whose from_process_id equals it counts as
  // self-sent.
  const uint64_t own = 500;
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"from":1,"to":10001,"msg_id":3,"data":0})", "Target client not matched."},
      {R"({"from":1,"to":10008,"msg_id":3,"data":0,"to_process_id":501})", "Target pid not matched."},
      {R"({"from":1,"to":10008,"msg_id":3,"data":0,"to_process_id":500})", nullptr},
      {R"({"from":1,"to":10008,"msg_id":3,"data":0})", nullptr},
      {R"({"from":1,"to":10008,"msg_id":3,"data":0,"from_process_id":500})", "Skip self ipc message."},
      {R"({"from":1,"to":10008,"msg_id":3,"data":0,"from_process_id":500,"handle_self_ipc":true})", nullptr},
      {R"({"from":1,"to":10008,"msg_id":3,"data":0,"from_process_id":501})", nullptr},
  };
  // An absent to_process_id is accepted like an equal one, and pid 501 as sender is not self;
  // handle_self_ipc lets a self-sent packet through.
  for (const Case& c : cases) {
    const char* reason = ipc::FilterReason(ipc::ParseIpcPacket(c.text), ClientType::kInstaller, own);
    EXPECT_STREQ(reason, c.reason) << c.text;
  }
}

}  // namespace
