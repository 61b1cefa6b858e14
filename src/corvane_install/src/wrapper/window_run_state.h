#pragma once
// The installer window's run: one phase whose allowed moves are written in one table, and the
// boxes open on the window's thread. The close request, Exit, the record queue, the timers and
// the boxes ask it what they may do; nothing else keeps a flag of its own about the run.
// Window thread only.

#include <cstdint>
#include <optional>
#include <string_view>

// Frozen: the values appear in the log.
enum class RunPhase : uint8_t {
  kIdle = 0,             // a close request asks the quit box
  kInstalling = 1,       // the engine installs: close requests are refused, the close button hidden
  kStoreInstalling = 2,  // the store holds the app install: a confirmed quit hands the app to it
  kStoreBusy = 3,        // the store holds the app install and close requests are refused
  kEnding = 4,           // a self-update child took over: only the delayed exit follows, no box opens
  kExiting = 5,          // Exit has run: the window's own close goes through, nothing else happens
  kClosed = 6,           // Exit has run and the window is gone
  kDestroyed = 7,        // the window went without Exit (a quit message, the owner's destructor)
};
inline constexpr int kRunPhaseCount = 8;

enum class RunEvent : uint8_t {
  kBusy = 0,           // the close button hides: the engine or the store is at a step not to interrupt
  kNotBusy = 1,        // the close button returns (install end, failure, the close-button timer)
  kStoreTakesApp = 2,  // the store has taken over the app's install
  kStoreDropsApp = 3,  // the store's app install ended or failed
  kChildTookOver = 4,  // a self-update child asked this installer to end
  kExit = 5,           // Exit
  kDestroyed = 6,      // the window was destroyed
};
inline constexpr int kRunEventCount = 7;

std::string_view RunPhaseName(RunPhase phase);
std::string_view RunEventName(RunEvent event);

// What a close request of the window gets.
enum class CloseAnswer : uint8_t { kRefuse, kAskUser, kLetThrough };

class WindowRunState {
 public:
  // The table: where `event` leads from `from`, or nothing when it is not allowed there (the
  // event is then ignored).
  static std::optional<RunPhase> Next(RunPhase from, RunEvent event);

  RunPhase phase() const { return phase_; }
  // Moves by the table; false, and no change, when the event is not allowed now.
  bool Apply(RunEvent event);

  // Close requests are refused (the close button is hidden).
  bool installing() const { return phase_ == RunPhase::kInstalling || phase_ == RunPhase::kStoreBusy; }
  bool store_holds_app() const { return phase_ == RunPhase::kStoreInstalling || phase_ == RunPhase::kStoreBusy; }
  // Exit has run, or the window is gone: nothing starts any more.
  bool over() const { return phase_ >= RunPhase::kExiting; }

  // The window's close request. Exit's own close always goes through, whatever else holds.
  CloseAnswer OnCloseRequest() const;

  // A box opens only while the run goes on and is not ending; false when it must not open.
  bool OpenBox();
  // True when the last open box has closed.
  bool CloseBox();
  bool box_open() const { return open_boxes_ > 0; }
  // A record that would open a box or end the run waits while a box is open; others pass.
  // While the run ends (the child's delay) only what ends it is handled: no box opens then.
  bool MayHandle(bool waits_for_box, bool ends_run = false) const;

 private:
  RunPhase phase_ = RunPhase::kIdle;
  int open_boxes_ = 0;
};
