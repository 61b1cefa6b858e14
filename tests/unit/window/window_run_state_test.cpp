// The window's run state: every move of the table, what each phase answers, and the boxes.
#include <gtest/gtest.h>

#include <string>

#include "wrapper/window_run_state.h"

namespace {

using enum RunPhase;
constexpr std::optional<RunPhase> no = std::nullopt;

std::string Name(std::optional<RunPhase> phase) { return phase ? std::string(RunPhaseName(*phase)) : "refused"; }

// Drives a fresh state into `phase` through allowed moves only.
WindowRunState Reach(RunPhase phase) {
  WindowRunState state;
  auto go = [&](RunEvent event) { EXPECT_TRUE(state.Apply(event)) << RunEventName(event); };
  switch (phase) {
    case kIdle: break;
    case kInstalling: go(RunEvent::kBusy); break;
    case kStoreInstalling: go(RunEvent::kStoreTakesApp); break;
    case kStoreBusy: go(RunEvent::kStoreTakesApp), go(RunEvent::kBusy); break;
    case kEnding: go(RunEvent::kChildTookOver); break;
    case kExiting: go(RunEvent::kExit); break;
    case kClosed: go(RunEvent::kExit), go(RunEvent::kDestroyed); break;
    case kDestroyed: go(RunEvent::kDestroyed); break;
  }
  EXPECT_EQ(state.phase(), phase);
  return state;
}

// Purpose: every phase/event pair leads where the table says, and a refused event changes nothing.
TEST(WindowRunStateTest, EveryTransition) {
  // busy, not busy, store takes app, store drops app, child took over, exit, destroyed
  const std::optional<RunPhase> expected[kRunPhaseCount][kRunEventCount] = {
      /* idle             */ {kInstalling, kIdle, kStoreInstalling, kIdle, kEnding, kExiting, kDestroyed},
      /* installing       */ {kInstalling, kIdle, kStoreBusy, kInstalling, kEnding, kExiting, kDestroyed},
      /* store installing */ {kStoreBusy, kStoreInstalling, kStoreInstalling, kIdle, kEnding, kExiting, kDestroyed},
      /* store busy       */ {kStoreBusy, kStoreInstalling, kStoreBusy, kInstalling, kEnding, kExiting, kDestroyed},
      /* ending           */ {no, no, no, no, no, kExiting, kDestroyed},
      /* exiting          */ {no, no, no, no, no, no, kClosed},
      /* closed           */ {no, no, no, no, no, no, no},
      /* destroyed        */ {no, no, no, no, no, kClosed, no},
  };
  for (int p = 0; p < kRunPhaseCount; ++p) {
    for (int e = 0; e < kRunEventCount; ++e) {
      const auto phase = static_cast<RunPhase>(p);
      const auto event = static_cast<RunEvent>(e);
      SCOPED_TRACE(std::string(RunPhaseName(phase)) + " + " + std::string(RunEventName(event)));
      EXPECT_EQ(Name(WindowRunState::Next(phase, event)), Name(expected[p][e]));
      WindowRunState state = Reach(phase);
      EXPECT_EQ(state.Apply(event), expected[p][e].has_value());
      EXPECT_EQ(state.phase(), expected[p][e].value_or(phase));
    }
  }
}

// Purpose: what each phase answers to the close request, the boxes and the records; Exit's close always passes.
TEST(WindowRunStateTest, AnswersByPhase) {
  struct Case {
    RunPhase phase;
    bool installing, store_holds_app, over;
    CloseAnswer close;
    bool boxes;  // a box may open, and a record that would open one is handled
  } cases[] = {
      {kIdle, false, false, false, CloseAnswer::kAskUser, true},
      {kInstalling, true, false, false, CloseAnswer::kRefuse, true},
      {kStoreInstalling, false, true, false, CloseAnswer::kAskUser, true},
      {kStoreBusy, true, true, false, CloseAnswer::kRefuse, true},
      // The child's delay: only the end of the run is handled.
      {kEnding, false, false, false, CloseAnswer::kRefuse, false},
      {kExiting, false, false, true, CloseAnswer::kLetThrough, false},
      {kClosed, false, false, true, CloseAnswer::kLetThrough, false},
      {kDestroyed, false, false, true, CloseAnswer::kLetThrough, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(RunPhaseName(c.phase));
    WindowRunState state = Reach(c.phase);
    EXPECT_EQ(state.installing(), c.installing);
    EXPECT_EQ(state.store_holds_app(), c.store_holds_app);
    EXPECT_EQ(state.over(), c.over);
    EXPECT_EQ(state.OnCloseRequest(), c.close);
    // Records: none once the run is over; otherwise all of them while no box is open, except
    // those that would open a box while the run ends.
    EXPECT_EQ(state.MayHandle(true), c.boxes);
    EXPECT_EQ(state.MayHandle(true, true), !c.over);
    EXPECT_EQ(state.MayHandle(false), !c.over);
    EXPECT_EQ(state.OpenBox(), c.boxes);
  }
}

// Purpose: an open box refuses close requests and holds records that must wait, until the last box closes.
TEST(WindowRunStateTest, BoxesHoldBackWhatMustWait) {
  WindowRunState state;
  ASSERT_TRUE(state.OpenBox());
  ASSERT_TRUE(state.OpenBox());
  EXPECT_EQ(state.OnCloseRequest(), CloseAnswer::kRefuse);
  EXPECT_FALSE(state.MayHandle(true));
  EXPECT_TRUE(state.MayHandle(false));
  EXPECT_FALSE(state.CloseBox());
  EXPECT_FALSE(state.MayHandle(true));
  EXPECT_TRUE(state.CloseBox());
  EXPECT_TRUE(state.MayHandle(true));
  EXPECT_EQ(state.OnCloseRequest(), CloseAnswer::kAskUser);
  // Exit's own close passes even with a box still open on the stack.
  ASSERT_TRUE(state.OpenBox());
  ASSERT_TRUE(state.Apply(RunEvent::kExit));
  EXPECT_EQ(state.OnCloseRequest(), CloseAnswer::kLetThrough);
}

}  // namespace
