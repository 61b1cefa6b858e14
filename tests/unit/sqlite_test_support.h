#pragma once
// Shared set-up for the local-store tests: scratch db and logs folders, fresh once flags and
// a sink that records the "operate_database" events.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "portable/sqlite/core/sqlite_database.h"
#include "report/reporter.h"
#include "scratch.h"

namespace test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_dir_ = dir_.path() / L"AppData" / L"db";
    logs_dir_ = dir_.path() / L"Application" / L"1.0.0.0" / L"logs";
  }

  std::vector<corvane_report::ReportParams> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  ScratchDir dir_{L"db"};
  std::filesystem::path db_dir_;
  std::filesystem::path logs_dir_;
  base::Seam<std::function<std::wstring()>>::ScopedOverride db_folder_ =
      DatabaseFolderSeam().Override([this] { return db_dir_.wstring(); });
  base::Seam<std::function<std::wstring()>>::ScopedOverride logs_folder_ =
      DatabaseLogsFolderSeam().Override([this] { return logs_dir_.wstring(); });
  FreshDatabaseReports fresh_reports_;
  std::mutex mutex_;
  std::vector<corvane_report::ReportParams> events_;
  base::Seam<corvane_report::ReportSink>::ScopedOverride sink_ = corvane_report::Reporter::Instance().OverrideSink(
      [this](const std::string& event, const corvane_report::ReportParams& params, int) {
        std::lock_guard lock(mutex_);
        if (event == "operate_database") events_.push_back(params);
      });
};

}  // namespace test
