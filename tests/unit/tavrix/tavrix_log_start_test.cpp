// The process-wide SDK log when its writer thread cannot start: the first statement starts the
// logger from its own destructor, where nothing may be thrown. A program of its own, since the
// logger is made once per process.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/user_rights.h"
#include "report/utils/log/log.h"
#include "scratch.h"

namespace {

TEST(TavrixLogStart, StatementWhoseWriterDoesNotStartGoesOnWithTheLogOff) {
  auto not_elevated = base::UserRightsSeams::Elevated().Override([] { return false; });
  test::ScratchDir dir(L"log-start");
  auto folder = Tavrix::LogFolderSeam().Override(dir.wpath());
  int starts = 0;
  auto no_thread = Tavrix::LogWriterStarterSeam().Override([&starts](std::function<void()>) {
    ++starts;
    return EAGAIN;
  });
  ASSERT_TRUE(Tavrix::Logger::Enabled());
  ASSERT_FALSE(Tavrix::Logger::InstanceStarted());

  TAVRIX_ERROR << "first statement: " << 1;  // makes the logger, whose start fails

  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(Tavrix::Logger::InstanceStarted());
  EXPECT_TRUE(Tavrix::Logger::Instance().stopped());
  EXPECT_FALSE(Tavrix::Logger::Enabled());  // later statements are not even built
  TAVRIX_ERROR << "second statement";
  TAVRIX_INFO << "third statement";
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
