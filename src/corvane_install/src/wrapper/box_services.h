#pragma once
// What the message box and the feedback box ask of the rest of the program: reports, the
// feedback entry (support link or feedback page, each optionally with a diagnosis pack), the
// installer-state message to the store's SDK. One record, replaced as a whole by tests.

#include <functional>
#include <string>

#include "base/seam.h"
#include "report/reporter.h"

struct BoxServices {
  std::function<void(bool shown, const std::string& card, const std::string& source_card)> report_exposure;
  std::function<void(const std::string& card, const std::string& source_card, const std::string& element,
                     corvane_report::ReportParams params)>
      report_click;
  // Only ever handed http and https links.
  std::function<void(const std::string& url, bool with_diagnosis)> open_link_with_diagnosis;
  std::function<void(bool with_diagnosis)> open_feedback_page;
  // "cancel_install" for the given product, Global then Local.
  std::function<void(const std::string& product_id)> send_cancel_install;

  static BoxServices Process();
};

extern base::Seam<BoxServices> g_box_services;

// True for an http or https link a box may hand to the shell.
bool IsOpenableBoxLink(const std::string& url);
