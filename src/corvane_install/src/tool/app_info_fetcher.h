#pragma once
// The two gateway requests about the Android app an install hands over: the raw "data" of the
// app-detail reply (the disk space it needs) and the app's display record, which is kept in a
// per-process memory cache and copied into Configs.db.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "data/app_detail.h"

inline constexpr char kAppDetailPath[] = "/pc_cvn_client/pccvn_get_app_detail";
inline constexpr char kAppDetailTestPath[] = "/pc_cvn/pccvn_get_app_detail";

// The reply's "data" object as compact JSON text; nothing when both clients fail or the reply
// is not {"code": 0, "data": ...}.
std::optional<std::string> RequestAppInfo(const std::string& pkg_name);

// The display record: from the memory cache, else from the gateway (then cached and copied
// into Configs.db), else, when the gateway answered without a readable entry, from that copy.
std::optional<AppDetail> GetAppDetail(const std::string& pkg_name);

// Key of the Configs.db row that keeps an app's record across runs.
std::string AppDetailConfigKey(const std::string& pkg_name);

// The process-wide cache of fetched records; every look-up and insertion holds its lock.
struct AppDetailCacheTable {
  std::mutex lock;
  std::unordered_map<std::string, AppDetail> details;
};
AppDetailCacheTable& AppDetailCache();
