#include "wrapper/window_run_state.h"

#include <array>

#include "log/logger.h"

namespace {

using enum RunPhase;
constexpr std::optional<RunPhase> no = std::nullopt;

// Rows: the phase now; columns: the event, in the order of RunEvent.
//                                 busy        not busy          store takes       store drops  child     exit      destroyed
constexpr std::array<std::array<std::optional<RunPhase>, kRunEventCount>, kRunPhaseCount> kMoves{{
    /* idle             */ {{kInstalling, kIdle, kStoreInstalling, kIdle, kEnding, kExiting, kDestroyed}},
    /* installing       */ {{kInstalling, kIdle, kStoreBusy, kInstalling, kEnding, kExiting, kDestroyed}},
    /* store installing */ {{kStoreBusy, kStoreInstalling, kStoreInstalling, kIdle, kEnding, kExiting, kDestroyed}},
    /* store busy       */ {{kStoreBusy, kStoreInstalling, kStoreBusy, kInstalling, kEnding, kExiting, kDestroyed}},
    // The child's delay: the run ends whatever the store or the engine report meanwhile.
    /* ending           */ {{no, no, no, no, no, kExiting, kDestroyed}},
    // A second Exit does nothing; only the window's end is left.
    /* exiting          */ {{no, no, no, no, no, no, kClosed}},
    /* closed           */ {{no, no, no, no, no, no, no}},
    // A window that went without Exit still lets Exit stop the engine and free the mutex.
    /* destroyed        */ {{no, no, no, no, no, kClosed, no}},
}};

}  // namespace

std::string_view RunPhaseName(RunPhase phase) {
  switch (phase) {
    case kIdle: return "idle";
    case kInstalling: return "installing";
    case kStoreInstalling: return "store_installing";
    case kStoreBusy: return "store_busy";
    case kEnding: return "ending";
    case kExiting: return "exiting";
    case kClosed: return "closed";
    case kDestroyed: return "destroyed";
  }
  return "?";
}

std::string_view RunEventName(RunEvent event) {
  switch (event) {
    case RunEvent::kBusy: return "busy";
    case RunEvent::kNotBusy: return "not_busy";
    case RunEvent::kStoreTakesApp: return "store_takes_app";
    case RunEvent::kStoreDropsApp: return "store_drops_app";
    case RunEvent::kChildTookOver: return "child_took_over";
    case RunEvent::kExit: return "exit";
    case RunEvent::kDestroyed: return "destroyed";
  }
  return "?";
}

std::optional<RunPhase> WindowRunState::Next(RunPhase from, RunEvent event) {
  const auto row = static_cast<size_t>(from), column = static_cast<size_t>(event);
  if (row >= kMoves.size() || column >= kMoves[row].size()) return std::nullopt;
  return kMoves[row][column];
}

bool WindowRunState::Apply(RunEvent event) {
  const std::optional<RunPhase> next = Next(phase_, event);
  if (!next) {
    LOG("run: {} ignored in {}", RunEventName(event), RunPhaseName(phase_));
    return false;
  }
  if (*next != phase_) LOG("run: {} -> {} ({})", RunPhaseName(phase_), RunPhaseName(*next), RunEventName(event));
  phase_ = *next;
  return true;
}

CloseAnswer WindowRunState::OnCloseRequest() const {
  if (over()) return CloseAnswer::kLetThrough;
  if (installing() || phase_ == kEnding || open_boxes_ > 0) return CloseAnswer::kRefuse;
  return CloseAnswer::kAskUser;
}

bool WindowRunState::OpenBox() {
  if (over() || phase_ == kEnding) return false;
  ++open_boxes_;
  return true;
}

bool WindowRunState::MayHandle(bool waits_for_box, bool ends_run) const {
  if (over()) return false;
  if (!waits_for_box) return true;
  if (open_boxes_ > 0) return false;
  return phase_ != kEnding || ends_run;
}

bool WindowRunState::CloseBox() {
  if (open_boxes_ > 0) --open_boxes_;
  return open_boxes_ == 0;
}
