#pragma once
// Shared set-up for the local-store tests: scratch db and logs folders, fresh once flags and
// a sink that records the "operate_database" events.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/report_port.h"
#include "portable/sqlite/core/sqlite_database.h"
#include "scratch.h"

namespace test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_dir_ = dir_.path() / L"AppData" / L"db";
    logs_dir_ = dir_.path() / L"Application" / L"1.0.0.0" / L"logs";
  }

  std::vector<report_port::Params> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  ScratchDir dir_{L"db"};
  std::filesystem::path db_dir_;
  std::filesystem::path logs_dir_;
  base::Seam<std::function<std::wstring()>>::ScopedOverride db_folder_ =
      DatabaseFolderSeam().Override([this] { return db_dir_.wstring(); });
  base::Seam<std::function<DatabaseLogsPlace()>>::ScopedOverride logs_folder_ = DatabaseLogsPlaceSeam().Override(
      [this] { return DatabaseLogsPlace{dir_.path().wstring(), L"Application\\1.0.0.0\\logs"}; });
  FreshDatabaseReports fresh_reports_;
  std::mutex mutex_;
  std::vector<report_port::Params> events_;
  base::Seam<report_port::EventSink>::ScopedOverride sink_ = report_port::EventSinkSeam().Override(
      [this](const std::string& event, const report_port::Params& params) {
        std::lock_guard lock(mutex_);
        if (event == "operate_database") events_.push_back(params);
      });
};

}  // namespace test
