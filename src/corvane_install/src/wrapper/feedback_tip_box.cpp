/*
 * Runs the feedback box. Show creates, centres and runs it modally, and returns the code it closed
 * with. The constructor and destructor report when it appears and when it goes away. Each button
 * closes the box with its own code, runs the matching service if there is one, and reports the
 * click. Every service is looked up in g_box_services when it is used and skipped when unset.
 */
#include "wrapper/feedback_tip_box.h"

#include "log/logger.h"
#include "resource_ids.h"
#include "wrapper/box_services.h"
#include "wrapper/tiny_message_box.h"

// Returns 0 when the window cannot be created; otherwise ShowModal's result, which is the code
// passed to Close.
UINT FeedbackTipBox::Show(HWND parent, const std::string& source_card_id, const FeedbackGroupLink& link) {
  FeedbackTipBox box(source_card_id);
  if (!box.Create(parent, BoxCaption().c_str(),
                  WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU,
                  WS_EX_WINDOWEDGE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT)) {
    LOG("feedback box not created {}", ::GetLastError());
    return 0;
  }
  box.link_ = link;
  box.CenterWindow();
  return box.ShowModal();
}

FeedbackTipBox::FeedbackTipBox(std::string source_card_id) : source_card_id_(std::move(source_card_id)) {
  const BoxServices& services = g_box_services.Get();
  // Reports the start of exposure; the destructor sends the matching end with the same two ids.
  if (services.report_exposure) services.report_exposure(true, card_id_, source_card_id_);
}

FeedbackTipBox::~FeedbackTipBox() {
  const BoxServices& services = g_box_services.Get();
  if (services.report_exposure) services.report_exposure(false, card_id_, source_card_id_);
}

void FeedbackTipBox::InitWindow() {
  SetIcon(IDI_INSTALLER_ICON);
  close_btn_ = m_pm.FindControl<DuiLib::CButtonUI>(L"close_btn");
  joinwubbo_btn_ = m_pm.FindControl<DuiLib::CButtonUI>(L"joinwubbo_btn");
  forum_btn_ = m_pm.FindControl<DuiLib::CButtonUI>(L"forum_btn");
  diagnosis_option_ = m_pm.FindControl<DuiLib::COptionUI>(L"diagnosis_option");
  content_label_ = m_pm.FindControl<DuiLib::CLabelUI>(L"content_label");
}

// False when the skin has no diagnosis_option control.
bool FeedbackTipBox::DiagnosisChosen() const { return diagnosis_option_ && diagnosis_option_->IsSelected(); }

void FeedbackTipBox::Notify(DuiLib::TNotifyUI& msg) {
  if (msg.sType == L"click") {
    if (msg.pSender == close_btn_) {
      Close(kClose);
      const BoxServices& services = g_box_services.Get();
      if (services.report_click) services.report_click(card_id_, source_card_id_, "close_btn", {});
    } else if (msg.pSender == joinwubbo_btn_) {
      OnJoinGroup();
    } else if (msg.pSender == forum_btn_) {
      OnForum();
    }
  }
  // Every notification still reaches the base class, clicks included.
  WindowImplBase::Notify(msg);
}

void FeedbackTipBox::OnJoinGroup() {
  Close(kJoinGroup);
  const bool diagnosis = DiagnosisChosen();
  const BoxServices& services = g_box_services.Get();
  // The link may come from a server: only web links go to the shell.
  if (!IsOpenableBoxLink(link_.link)) {
    LOG("feedback link refused: not an http or https link");
  } else if (services.open_link_with_diagnosis) {
    services.open_link_with_diagnosis(link_.link, diagnosis);
  }
  // A refused link still closes the box with kJoinGroup and is reported as a click.
  if (services.report_click)
    services.report_click(card_id_, source_card_id_, "joinwubbo_btn", {{"setup", diagnosis ? "enable" : "disable"}});
}

void FeedbackTipBox::OnForum() {
  Close(kForum);
  const bool diagnosis = DiagnosisChosen();
  const BoxServices& services = g_box_services.Get();
  if (services.open_feedback_page) services.open_feedback_page(diagnosis);
  if (services.report_click)
    services.report_click(card_id_, source_card_id_, "forum_btn", {{"setup", diagnosis ? "enable" : "disable"}});
}

LRESULT FeedbackTipBox::OnClose(UINT, WPARAM wparam, LPARAM, BOOL& handled) {
  // A close without one of the box's codes (Alt+F4, the system menu) is reissued as kClose and
  // swallowed, so ShowModal yields 8.
  if (wparam != kJoinGroup && wparam != kForum && wparam != kClose) {
    Close(kClose);
    handled = TRUE;
  }
  return 0;
}

LRESULT FeedbackTipBox::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM, BOOL& handled) {
  // Handled only when the shared close-key helper took the message.
  handled = HandleBoxCloseKeys(*this, msg, wparam, kClose) ? TRUE : FALSE;
  return 0;
}
