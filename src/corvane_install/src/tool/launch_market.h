#pragma once
// The hand-off to the store: the "corvane://" URLs the installer composes and their delivery,
// over IPC to a running store or by starting the store with the URL on its command line.

#include <functional>
#include <string>

#include "base/seam.h"

// Delivers any URL; true when a running store took it or the store was started.
bool LaunchMarketEx(const std::string& url, bool silent);
// Builds "corvane://app/callAppAutoAdaptiveEnv?..." into `url` and delivers it.
bool LaunchMarketWithApp(std::string& url);
// Builds "corvane://client/windowActive?..." into `url` and delivers it.
bool LaunchMarket(std::string& url);
// "corvane://app/installAndNoticeDownloader?..." for the configured app.
bool LaunchMarketInstallApp(bool show_env_check);
bool LaunchMarketInstallAppOrLaunchApp(bool show_env_check);

// The report-info text: the environment-check flags merged with the install source's.
std::string GetReportInfo();

// Where a URL goes; tests record deliveries here (the platform's IPC and process start is the
// default).
using MarketDelivery = std::function<bool(const std::string& url, bool silent)>;
extern base::Seam<MarketDelivery> g_market_delivery;
