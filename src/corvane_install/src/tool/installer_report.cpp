/*
 * Fills the parameters every installer event carries from the configuration, and wires them, with
 * other run data, into the reporting layer. FillInstallerCommonParams is called directly for the
 * disk-confirm event and again through the InstallerRunSource that ConnectInstallerReport
 * installs. That source's callbacks read GetGConfig() each time they are called, not a snapshot.
 */
#include "tool/installer_report.h"

#include <mutex>
#include <string>

#include "global_config.h"
#include "product/installed_state.h"

namespace {

std::string Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

void FillInstallerCommonParams(GConfig& config, corvane_report::ReportParams& params) {
  const InstallConfig& c = config.config;
  // Any thread reports: the app comes as one copy.
  const GConfig::AppIdentity app = config.GetAppIdentity();
  params["appid"] = app.app_id;
  params["apptype"] = std::to_string(static_cast<uint32_t>(app.app_type));
  params["channel_id"] = std::to_string(c.channel_id.value_or(2000));
  params["build_id"] = std::to_string(c.build_id.value_or(0));
  params["installer_version"] = GetInstallVersion();
  params["from_source"] = config.install_source;
  // Checked at each report, so the value can change within one run once the product is installed.
  params["new_install"] = Flag(!IsCvnInstalled());
  params["exp_id"] = config.GetExpId();
  params["sdk_product"] = config.sdk_product;
  params["engine_type"] = std::to_string(static_cast<uint32_t>(config.engine_type));
  params.insert_or_assign("brand_code", std::string(1, '0'));  // not = "0": GCC 12 warns falsely (-Wrestrict)
  params["disk_strategy"] = std::to_string(config.disk_strategy);
  // Each flag bit becomes "1" or "0"; e.g. flags with only kFlagCheckEnvironment set give
  // is_request_envtest "1" and the other two "0".
  params["is_relate_engine"] = Flag((config.flags & kFlagTargetIsEngine) != 0);
  params["is_request_envtest"] = Flag((config.flags & kFlagCheckEnvironment) != 0);
  params["is_show_progress"] = Flag((config.flags & kFlagShowAppInstall) != 0);
  params["from"] = std::to_string(config.from);
  params["is_update"] = Flag(config.use_outer_resource);
}

void ReportDiskConfirm(GConfig& config, const corvane_report::ReportParams& own) {
  corvane_report::ReportParams params;
  FillInstallerCommonParams(config, params);
  // insert_or_assign lets the event's own keys replace common keys of the same name.
  for (const auto& [key, value] : own) params.insert_or_assign(key, value);
  corvane_report::Reporter::Instance().Report("installer_disk_confirm", params);
}

void ConnectInstallerReport() {
  static std::once_flag once;
  // call_once keeps repeated calls from stacking overrides; the first call's source stays for the
  // rest of the process.
  std::call_once(once, [] {
    InstallerRunSource source;
    source.fill_common_params = [](corvane_report::ReportParams& params) {
      FillInstallerCommonParams(GetGConfig(), params);
    };
    // The start time is read with an atomic load, since events are reported from any thread.
    source.install_start_time_ns = [] { return GetGConfig().install_start_time_ns.load(); };
    source.exit_code = [] { return GetGConfig().exit_code; };
    source.install_ui = [] { return GetGConfig().install_ui; };
    source.authorize_option_on = [] { return GetGConfig().authorize_option_on; };
    source.custom_card_options = [] {
      const InstallConfig& c = GetGConfig().config;
      return CustomCardOptions{.start_menu_link = c.create_start_menu_link.value_or(0) != 0,
                               .desktop_link = c.create_desktop_link.value_or(0) != 0,
                               .auto_start_market = c.auto_start_market.value_or(0) != 0};
    };
    // Never undone (the override is leaked on purpose): events reported during exit still
    // read the configuration.
    new base::Seam<InstallerRunSource>::ScopedOverride(InstallerRunSeam().Override(std::move(source)));
  });
}
