#include "wrapper/box_services.h"

#include <windows.h>

#include "base/process.h"
#include "base/system_helpers.h"
#include "data/feedback_config_fetcher.h"
#include "log/logger.h"
#include "report/installer_report.h"
#include "wrapper/installer_state_message.h"

namespace {

// Stands in for the diagnosis entry until it is part of the program: the link or page opens,
// no pack is made.
void OpenWebLink(const std::string& url) {
  if (!IsOpenableBoxLink(url)) return;
  const DWORD error = ShellExecuteOpen(Utf8ToWide(url), L"", nullptr, false, L"", SW_SHOWNORMAL, 0);
  if (error) LOG("open link failed {}", error);
}

}  // namespace

bool IsOpenableBoxLink(const std::string& url) { return data::IsAcceptableWubboLink(url); }

BoxServices BoxServices::Process() {
  BoxServices s;
  s.report_exposure = [](bool shown, const std::string& card, const std::string& source_card) {
    ReportPopupExposure(shown, card, source_card);
  };
  s.report_click = [](const std::string& card, const std::string& source_card, const std::string& element,
                      corvane_report::ReportParams params) {
    ReportPopupClick(card, source_card, element, std::move(params));
  };
  s.open_link_with_diagnosis = [](const std::string& url, bool with_diagnosis) {
    LOG("open feedback link, diagnosis {}", with_diagnosis);
    OpenWebLink(url);
  };
  s.open_feedback_page = [](bool with_diagnosis) { LOG("feedback page not available, diagnosis {}", with_diagnosis); };
  s.send_cancel_install = [](const std::string& product_id) { SendInstallerStateMessage("cancel_install", product_id); };
  return s;
}

base::Seam<BoxServices> g_box_services{BoxServices::Process()};
