// Messages between this process and the peer program: sizes, late joiners and a flood.
#include <windows.h>

#include <gtest/gtest.h>

#include "ipc/shm_channel.h"
#include "ipc_test_support.h"
#include "peer_pattern.h"

namespace {

using ipc_test::NamedEvent;
using ipc_test::Peer;

// Builds the line the peer prints on receiving the pattern of this size and sequence number, using
// the same helpers, so the comparison is exact.
std::string Expected(size_t size, uint32_t seq) {
  const std::vector<uint8_t> bytes = ipc_peer::Pattern(size, seq);
  return ipc_peer::RecvLine(bytes.data(), bytes.size());
}

// Message i carries sequence number i, so the tests check order as well as content.
const size_t kSizes[] = {1, 64, 65, 1024 * 1024};

TEST(TwoProcesses, MessagesFromThePeerArriveIntact) {
  const std::string name = ipc_test::UniqueName("in");
  // The receiver connects before the peer starts, so every message the peer sends is there to
  // receive.
  ipc::ShmChannel receiver(name, true);
  ASSERT_TRUE(receiver.Connect(true));
  std::vector<std::string> args{name, "global", "sender"};
  for (size_t size : kSizes) args.push_back("send:" + std::to_string(size));
  Peer peer(args);  // exits right after sending: its last, large message must survive it
  for (uint32_t i = 0; i < std::size(kSizes); ++i) {
    ipc::ShmMessage message = receiver.Recv(30000);
    ASSERT_FALSE(message.empty()) << kSizes[i];
    EXPECT_EQ(message.CopyBytes(), ipc_peer::Pattern(kSizes[i], i)) << kSizes[i];
  }
  EXPECT_EQ(peer.Wait(), 0) << peer.output();
}

TEST(TwoProcesses, MessagesToThePeerArriveIntact) {
  const std::string name = ipc_test::UniqueName("out");
  NamedEvent ready(name + "_ready");
  // The peer connects, signals ready, then expects 4 messages within 30 seconds. Sending waits for
  // ready, because the late-joiner test shows a receiver that joins afterwards misses earlier
  // messages.
  Peer peer({name, "local", "connect", "signal:" + ready.name(), "recv:4:30000"});
  ASSERT_TRUE(ready.WaitFor());
  ipc::ShmChannel sender(name, false);
  for (uint32_t i = 0; i < std::size(kSizes); ++i) {
    const std::vector<uint8_t> bytes = ipc_peer::Pattern(kSizes[i], i);
    ASSERT_TRUE(sender.Send(0, bytes.data(), bytes.size())) << kSizes[i];
  }
  ASSERT_EQ(peer.Wait(), 0) << peer.output();
  const auto lines = peer.Lines("recv ");
  ASSERT_EQ(lines.size(), 4u) << peer.output();
  for (uint32_t i = 0; i < std::size(kSizes); ++i) EXPECT_EQ(lines[i], Expected(kSizes[i], i));
}

TEST(TwoProcesses, ReceiverThatJoinsLateSeesOnlyNewMessages) {
  const std::string name = ipc_test::UniqueName("late");
  ipc::ShmChannel early(name, false);
  ASSERT_TRUE(early.Connect(true));
  // The early endpoint keeps the channel open while this sender posts its messages and exits,
  // before the late peer joins.
  Peer old_sender({name, "local", "sender", "send:20:5"});
  ASSERT_EQ(old_sender.Wait(), 0) << old_sender.output();

  NamedEvent ready(name + "_ready");
  // The poll step runs right after the peer connects, and its single "poll none" line shows that
  // none of the old messages reach the new receiver.
  Peer late({name, "local", "connect", "poll", "signal:" + ready.name(), "recv:2:30000"});
  ASSERT_TRUE(ready.WaitFor());
  ipc::ShmChannel sender(name, false);
  // Sequence numbers 100 and 101 keep these messages apart from the old ones in the peer's output.
  for (uint32_t seq : {100u, 101u}) {
    const std::vector<uint8_t> bytes = ipc_peer::Pattern(20, seq);
    ASSERT_TRUE(sender.Send(0, bytes.data(), bytes.size()));
  }
  ASSERT_EQ(late.Wait(), 0) << late.output();
  EXPECT_EQ(late.Lines("poll none").size(), 1u) << late.output();  // nothing old on joining
  const auto lines = late.Lines("recv ");
  ASSERT_EQ(lines.size(), 2u) << late.output();
  EXPECT_EQ(lines[0], Expected(20, 100));
  EXPECT_EQ(lines[1], Expected(20, 101));
}

TEST(TwoProcesses, FloodPast256DropsOnlyTheLaggingReceiverWhichThenRejoins) {
  const std::string name = ipc_test::UniqueName("flood");
  ipc::ShmChannel active(name, false);
  ASSERT_TRUE(active.Connect(true));
  NamedEvent lag_ready(name + "_lag"), done(name + "_done"), rejoined(name + "_rejoined");
  NamedEvent half(name + "_half"), go(name + "_go");
  Peer lagging({name, "local", "connect", "signal:" + lag_ready.name(), "wait:" + done.name(), "poll",
                "signal:" + rejoined.name(), "recv:1:30000"});
  ASSERT_TRUE(lag_ready.WaitFor());
  // connected() is compared with receiver_bit() further down, so it holds one bit per receiver; 3
  // here means this receiver and the lagging peer.
  const uint32_t both = active.connected();
  ASSERT_EQ(both, 3u);

  // The lagging peer is blocked on done and reads nothing. The flooder sends 256 messages, signals
  // half, waits for go, then sends 44 more, and those later sends must push the lagging receiver
  // out.
  Peer flooder({name, "local", "sender", "send:1:256", "signal:" + half.name(), "wait:" + go.name(), "send:1:44"});
  ASSERT_TRUE(half.WaitFor());
  // The active receiver drains its first 256 before go, so only the lagging peer has fallen behind
  // when the remaining 44 are sent.
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(active.Recv(30000).CopyBytes(), ipc_peer::Pattern(1, i)) << i;
  go.Set();
  ASSERT_EQ(flooder.Wait(), 0) << flooder.output();
  for (uint32_t i = 256; i < 300; ++i) ASSERT_EQ(active.Recv(30000).CopyBytes(), ipc_peer::Pattern(1, i)) << i;
  // After the flood, only the active receiver's bit is left in the connected mask.
  EXPECT_EQ(active.connected(), active.receiver_bit());
  // The flooder must log the forced push exactly once, with these exact values.
  EXPECT_EQ(flooder.Lines("force_push: k = 0, cc = 3, rem_cc = 2").size(), 1u) << flooder.output();
  EXPECT_EQ(flooder.Lines("force_push: msg_id = ").size(), 1u) << flooder.output();

  // Setting done lets the lagging peer poll and rejoin; the mask is back to 3 once it signals
  // rejoined.
  done.Set();
  ASSERT_TRUE(rejoined.WaitFor());
  EXPECT_EQ(active.connected(), 3u);
  ipc::ShmChannel sender(name, false);
  const std::vector<uint8_t> bytes = ipc_peer::Pattern(7, 500);
  ASSERT_TRUE(sender.Send(0, bytes.data(), bytes.size()));
  ASSERT_EQ(lagging.Wait(), 0) << lagging.output();
  const auto lines = lagging.Lines("recv ");
  ASSERT_EQ(lines.size(), 1u) << lagging.output();
  EXPECT_EQ(lines[0], Expected(7, 500));
  // The active receiver gets the same message, and it has already arrived, so a zero timeout is
  // enough.
  EXPECT_EQ(active.Recv(0).CopyBytes(), bytes);
}

}  // namespace
