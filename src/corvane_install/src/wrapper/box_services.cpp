/*
 * Fills the box services record with the program's own report, link, feedback-page and
 * cancel-install calls, and keeps it in a seam that tests replace as a whole.
 */
#include "wrapper/box_services.h"

#include "data/feedback_config_fetcher.h"
#include "report/installer_report.h"
#include "tool/feedback.h"
#include "tool/installer_state.h"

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
  // The check sits inside the lambda, so this record refuses a link that is not http or https even
  // when the caller never asked IsOpenableBoxLink.
  s.open_link_with_diagnosis = [](const std::string& url, bool with_diagnosis) {
    // The last gate before the shell, whoever calls.
    if (IsOpenableBoxLink(url)) OpenLinkWithDiagnosis(url, with_diagnosis);
  };
  s.open_feedback_page = [](bool with_diagnosis) { OpenFeedbackPage(with_diagnosis); };
  s.send_cancel_install = [](const std::string& product_id) { SendCancelInstall(product_id); };
  return s;
}

base::Seam<BoxServices> g_box_services{BoxServices::Process()};
