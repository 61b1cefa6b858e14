// The engine core: notifications in order with their phases, app statuses, reports and
// records; the front end gone; the final-phase wait; Finish twice; the start toast switch.
#include "impl/install_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "engine_test_support.h"
#include "impl/app_status.h"
#include "report_capture.h"
#include "toast/system_toast.h"

namespace {

using std::chrono::steady_clock;

// Overrides Main to report success at once, and Stop, Pause and Resume only set the run state, so
// each test drives the notifications by hand.
class TestEngine : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  InstErrorCode Main() override { return InstErrorCode::kSuccess; }
  void Stop() override { SetRunState(RunState::kStopped, true); }
  void Pause() override { SetRunState(RunState::kPaused, false); }
  void Resume() override { SetRunState(RunState::kRunning, true); }
  // Sets the component list that the installing notifications count against; with two components
  // each one is half of the total.
  void SetComponents(std::vector<data::Component> list) { components_ = std::move(list); }
  // Forces a phase directly, so a case can start from any phase without calling the notifications
  // that lead to it.
  void Phase(InstallPhase phase) { SetPhase(phase); }
};

class InstallImplTest : public ::testing::Test {
 protected:
  // The app id and sdk product set here come back in every app status record and in the
  // install-start report, where the first test checks them.
  InstallImplTest() {
    config_->install_action = 0;
    config_->config.app_id = "com.example.app";
    config_->sdk_product = "sdkp";
  }
  // Renders each captured app status as status|completed/total, so a record with empty lengths
  // reads like "BeginInstall|/". The lock is needed because the sink can run on another thread, as
  // it does when the wait test ends the run from a second thread.
  std::vector<std::string> States() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : app_statuses_) out.push_back(s.status + "|" + s.completedLength + "/" + s.totalLength);
    return out;
  }

  test::ScopedGConfig config_;
  std::mutex mutex_;
  std::vector<data::InstallerAppInstallState> app_statuses_;
  std::vector<std::pair<std::wstring, std::wstring>> toasts_;
  // Sends every app status the engine gives the SDK into app_statuses_ for the life of the
  // fixture, under the same mutex that States takes.
  base::Seam<AppStatusSink>::ScopedOverride sink_ = g_app_status_sink.Override([this](const auto& state) {
    std::lock_guard lock(mutex_);
    app_statuses_.push_back(state);
  });
  // Captures toasts instead of showing them, so a test can count them and compare their exact
  // title and body.
  base::Seam<ShowToastFn>::ScopedOverride toast_ =
      g_show_toast.Override([this](const std::wstring& title, const std::wstring& body) { toasts_.emplace_back(title, body); });
  // Shared, so that a test can drop the last strong reference and see what the engine does once
  // its front end is gone.
  std::shared_ptr<test::RecordingFrontEnd> front_end_ = std::make_shared<test::RecordingFrontEnd>();
};

InstallStatus Status(InstallPhase code) { return InstallStatus{code}; }

TEST_F(InstallImplTest, NotificationsMovePhaseTellFrontEndSdkAndReporter) {
  test::ReportCapture reports;
  TestEngine engine(front_end_);
  EXPECT_EQ(engine.phase(), InstallPhase::kConstructed);
  EXPECT_EQ(engine.run_state(), RunState::kRunning);
  EXPECT_TRUE(engine.components().empty());
  EXPECT_NE(engine.seven_zip_path().find(L"\\Pelkrow\\Corvane\\install-resources\\7za.dll"), std::wstring::npos)
      << std::string(engine.seven_zip_path().begin(), engine.seven_zip_path().end());

  // Two components: NotifyInstalling with index 0 gives (0+1)/2 = 50 percent and index 1 gives
  // 100, while the app status carries the index and the count, 0/2 and 1/2.
  engine.SetComponents({{1, ComponentType::kMain, "a"}, {2, ComponentType::kImage, "b"}});
  engine.NotifyStart();
  EXPECT_EQ(engine.phase(), InstallPhase::kStart);
  EXPECT_GT(config_->install_start_time_ns.load(), 0);
  engine.NotifyInstallStart();
  EXPECT_EQ(engine.phase(), InstallPhase::kInstallStart);
  engine.NotifyInstalling(0, ComponentType::kMain);
  engine.NotifyInstalling(1, ComponentType::kImage);
  EXPECT_EQ(engine.phase(), InstallPhase::kInstalling);
  engine.NotifyInstallEnd();
  EXPECT_EQ(engine.phase(), InstallPhase::kInstallEnd);
  engine.NotifyComplete();
  EXPECT_EQ(engine.phase(), InstallPhase::kComplete);

  InstallStatus first{InstallPhase::kInstalling, ComponentType::kMain, 50.0, 2};
  InstallStatus second{InstallPhase::kInstalling, ComponentType::kImage, 100.0, 2};
  EXPECT_EQ(front_end_->statuses, (std::vector<InstallStatus>{Status(InstallPhase::kStart), Status(InstallPhase::kInstallStart),
                                                               first, second, Status(InstallPhase::kInstallEnd),
                                                               Status(InstallPhase::kComplete)}));
  // Six front-end statuses but only four app statuses: one begin record, one for each installing
  // call and one installed record, and only the installing ones fill in the lengths.
  EXPECT_EQ(States(), (std::vector<std::string>{"BeginInstall|/", "Installing|0/2", "Installing|1/2", "Installed|/"}));
  for (const auto& state : app_statuses_) {
    EXPECT_EQ(state.pkgname, "com.example.app");
    EXPECT_EQ(state.percent, "");
  }
  // The start report is sent once and carries 17 parameters, two of them taken from the
  // configuration set in the fixture.
  const auto events = reports.events("installer_install_start");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("appid"), "com.example.app");
  EXPECT_EQ(events[0].params.at("sdk_product"), "sdkp");
  EXPECT_EQ(events[0].params.size(), 17u);
  EXPECT_TRUE(toasts_.empty());  // show-install-tips not set
}

// Before the install starts, an error reads "error"; from install start on, it reads
// "InstallError"; a cancel reads "removed". In each case the app status comes out and the front
// end then gets only the final phase.
TEST_F(InstallImplTest, ErrorAndCancelSendTheirAppStatusBeforeTheFinalPhase) {
  struct Case {
    InstallPhase before;
    bool cancel;
    std::string state;
    InstallPhase final_phase;
  };
  const std::vector<Case> cases = {
      {InstallPhase::kStart, false, "error", InstallPhase::kError},
      {InstallPhase::kDownloading, false, "error", InstallPhase::kError},
      {InstallPhase::kDownloadComplete, false, "error", InstallPhase::kError},
      {InstallPhase::kInstallStart, false, "InstallError", InstallPhase::kError},
      {InstallPhase::kInstallEnd, false, "InstallError", InstallPhase::kError},
      {InstallPhase::kDownloading, true, "removed", InstallPhase::kCancelled},
  };
  for (const auto& c : cases) {
    app_statuses_.clear();
    front_end_->statuses.clear();
    TestEngine engine(front_end_);
    engine.Phase(c.before);
    c.cancel ? engine.NotifyCancel() : engine.NotifyError();
    EXPECT_EQ(States(), std::vector<std::string>{c.state + "|/"}) << ToInt(c.before);
    EXPECT_EQ(engine.phase(), c.final_phase);
    EXPECT_EQ(front_end_->statuses, std::vector<InstallStatus>{Status(c.final_phase)});
    // A final phase is never left.
    engine.Phase(InstallPhase::kInstalling);
    engine.NotifyComplete();
    EXPECT_EQ(engine.phase(), c.final_phase);
  }
}

// The expired weak pointer proves the fixture held the only strong reference, so the engine has to
// go on without its front end. The three app statuses are the begin, installing and error records.
TEST_F(InstallImplTest, FrontEndGoneRecordsAreDroppedAndTheEngineGoesOn) {
  TestEngine engine(front_end_);
  std::weak_ptr<test::RecordingFrontEnd> watch = front_end_;
  front_end_.reset();
  ASSERT_TRUE(watch.expired());
  engine.NotifyStart();
  engine.NotifyInstallStart();
  engine.NotifyInstalling(0, ComponentType::kMain);
  engine.NotifyError();
  EXPECT_EQ(engine.phase(), InstallPhase::kError);
  EXPECT_EQ(States().size(), 3u);  // the SDK still hears about it
}

TEST_F(InstallImplTest, WaitFinalPhaseAnswersAtOnceOrWhenAFinalPhaseArrives) {
  {
    TestEngine engine(front_end_);
    std::unique_lock lock(engine.phase_mutex());
    // With the phase still kConstructed, a deadline of now returns false at once, and a 20 ms
    // deadline returns false once it runs out.
    EXPECT_FALSE(engine.WaitFinalPhase(lock, steady_clock::now()));  // phase 0, deadline reached
    EXPECT_FALSE(engine.WaitFinalPhase(lock, steady_clock::now() + std::chrono::milliseconds(20)));
  }
  {
    TestEngine engine(front_end_);
    engine.NotifyComplete();
    std::unique_lock lock(engine.phase_mutex());
    // A deadline an hour in the past still yields true, because the phase is checked before any
    // waiting.
    EXPECT_TRUE(engine.WaitFinalPhase(lock, steady_clock::now() - std::chrono::hours(1)));  // no wait at all
  }
  // Another thread ends the run while the waiter waits: with a far deadline (cut into slices)
  // and with none at all.
  for (const auto deadline : {steady_clock::now() + std::chrono::hours(1), steady_clock::time_point::max()}) {
    TestEngine engine(front_end_);
    std::unique_lock lock(engine.phase_mutex());
    // NotifyCancel has to take the phase mutex that the waiter holds, so it can only finish if
    // WaitFinalPhase releases the lock while it waits.
    std::thread ender([&] { engine.NotifyCancel(); });
    EXPECT_TRUE(engine.WaitFinalPhase(lock, deadline));
    // Unlocking before the join keeps the ender from being stuck on the mutex while this thread
    // waits for it.
    lock.unlock();
    ender.join();
    EXPECT_EQ(engine.phase(), InstallPhase::kCancelled);
  }
}

// Finish sets the finish future to 1 from another thread. A second Finish must not throw, and a
// future fetched afterwards still reads 1.
TEST_F(InstallImplTest, FinishReleasesTheHandOffOnceAndASecondCallDoesNothing) {
  TestEngine engine(front_end_);
  auto future = engine.finish_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::thread other([&] { engine.Finish(); });
  EXPECT_EQ(future.get(), 1);
  other.join();
  EXPECT_NO_THROW(engine.Finish());
  EXPECT_EQ(engine.finish_future().get(), 1);
}

TEST_F(InstallImplTest, RunStateFollowsStopPauseResume) {
  TestEngine engine(front_end_);
  engine.Pause();
  EXPECT_EQ(engine.run_state(), RunState::kPaused);
  engine.Resume();
  EXPECT_EQ(engine.run_state(), RunState::kRunning);
  engine.Stop();
  EXPECT_EQ(engine.run_state(), RunState::kStopped);
}

// With show_install_tips set, NotifyStart shows exactly one toast with a fixed title and body, and
// the front end still gets only the start status.
TEST_F(InstallImplTest, StartToastOnlyWithShowInstallTips) {
  config_->show_install_tips = true;
  TestEngine engine(front_end_);
  engine.NotifyStart();
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(toasts_[0].first, L"PelkrowPavoro开始下载");
  EXPECT_EQ(toasts_[0].second, L"PelkrowPavoro将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(front_end_->statuses, std::vector<InstallStatus>{Status(InstallPhase::kStart)});
}

// Both helpers cap at done: a zero total gives 100 percent or 1.0 instead of a division by zero, 9
// of 4 is clamped to 100, and 1 of 4 gives 25 and 0.25.
TEST(InstallProgress, ZeroTotalsReportDoneNeverNaN) {
  EXPECT_EQ(ProgressPercent(0, 0), 100.0);
  EXPECT_EQ(ProgressPercent(5, 0), 100.0);
  EXPECT_EQ(ProgressPercent(1, 4), 25.0);
  EXPECT_EQ(ProgressPercent(9, 4), 100.0);
  EXPECT_EQ(ProgressFraction(0, 0), 1.0f);
  EXPECT_EQ(ProgressFraction(1, 4), 0.25f);
  EXPECT_EQ(ProgressFraction(9, 4), 1.0f);

  // No components: the installing record still carries a number.
  test::ScopedGConfig config;
  // The no-op sink keeps this engine's app status from reaching whatever sink is set outside a
  // fixture.
  auto sink = g_app_status_sink.Override([](const auto&) {});
  auto front_end = std::make_shared<test::RecordingFrontEnd>();
  TestEngine engine(front_end);
  // With no components the total is zero, so by the rule above the installing percent is 100
  // rather than left empty.
  engine.NotifyInstalling(0, ComponentType::kMain);
  ASSERT_EQ(front_end->statuses.size(), 1u);
  ASSERT_TRUE(front_end->statuses[0].percent.has_value());
  EXPECT_EQ(*front_end->statuses[0].percent, 100.0);
}

TEST(InstallCodes, FinalPhasesAndNetworkFailures) {
  for (int32_t code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 100, 101}) {
    // Of the listed codes, only 8, 100 and 101 are final phases.
    EXPECT_EQ(IsFinalPhase(static_cast<InstallPhase>(code)), code == 8 || code == 100 || code == 101) << code;
  }
  for (int32_t code : {0, 1, 2, 3, 5, 6, 7, 9, 102, 103, 105, 106}) {
    // Of the listed codes, only 1, 2 and 6 count as network failures.
    EXPECT_EQ(IsNetworkFailure(code), code == 1 || code == 2 || code == 6) << code;
  }
}

}  // namespace
