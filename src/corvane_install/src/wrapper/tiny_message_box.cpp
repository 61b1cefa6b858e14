/*
 * A small modal box with a title, text, up to two buttons and a feedback link. Show creates it,
 * fills and trims the controls that InitWindow found, and returns the result of ShowModal.
 * Exposure is reported when the box is constructed and again when it is destroyed, and each button
 * click is reported through the shared box services. Escape, the system close and outside close
 * requests all end the box with kClose.
 */
#include "wrapper/tiny_message_box.h"

#include "base/system_helpers.h"
#include "global_config.h"
#include "log/logger.h"
#include "resource_ids.h"
#include "wrapper/box_services.h"

std::wstring BoxCaption() {
  const auto& name = GetGConfig().config.display_name;
  // When the configured display name is missing or empty, a fixed product name is used as the
  // caption.
  if (name && !name->empty()) return Utf8ToWide(*name);
  return L"PelkrowPavoro";
}

bool HandleBoxCloseKeys(DuiLib::WindowImplBase& box, UINT msg, WPARAM wparam, UINT close_result) {
  // The system uses the low four bits of a WM_SYSCOMMAND wparam, so they are masked off before
  // comparing with SC_CLOSE.
  if ((msg == WM_KEYDOWN && wparam == VK_ESCAPE) || (msg == WM_SYSCOMMAND && (wparam & 0xFFF0) == SC_CLOSE)) {
    box.Close(close_result);
    return true;
  }
  return false;
}

UINT TinyMessageBox::Show(HWND parent, const std::string& card_id, const std::string& source_card_id,
                          const std::wstring& title, const std::wstring& content, const FeedbackGroupLink& link,
                          const std::wstring& confirm_text, const std::wstring& cancel_text) {
  // Because the box is constructed before Create, a box that fails to be created still reports its
  // exposure both starting and ending.
  TinyMessageBox box(card_id, source_card_id);
  if (!box.Create(parent, BoxCaption().c_str(),
                  WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU,
                  WS_EX_WINDOWEDGE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT)) {
    LOG("message box {} not created {}", card_id, ::GetLastError());
    return 0;
  }
  if (box.title_label_) box.title_label_->SetText(title);
  if (box.content_label_) box.content_label_->SetText(content);
  // An empty confirm text hides the confirm button.
  if (box.confirm_btn_) {
    if (!confirm_text.empty())
      box.confirm_btn_->SetText(confirm_text);
    else
      box.confirm_btn_->SetVisible(false);
  }
  // Without a cancel text the cancel button is hidden and the confirm button takes the
  // single-button padding.
  if (cancel_text.empty()) {
    if (box.cancel_btn_) box.cancel_btn_->SetVisible(false);
    if (box.confirm_btn_) box.confirm_btn_->SetPadding(kSingleButtonPadding);
  } else if (box.cancel_btn_) {
    box.cancel_btn_->SetText(cancel_text);
  }
  // The link must be set before ShowModal, because the feedback clicks read it while the box is
  // open.
  box.link_ = link;
  box.CenterWindow();
  const UINT result = box.ShowModal();
  // A failed layered update is only logged; the box's result is still returned.
  if (const DWORD error = box.m_pm.GetLayeredError())
    LOG("message box {} shown without its shadow: the layered update failed {}", card_id, error);
  return result;
}

TinyMessageBox::TinyMessageBox(std::string card_id, std::string source_card_id)
    : card_id_(std::move(card_id)), source_card_id_(std::move(source_card_id)) {
  // The exposure is reported as starting with the card and source card ids.
  const BoxServices& services = g_box_services.Get();
  if (services.report_exposure) services.report_exposure(true, card_id_, source_card_id_);
}

TinyMessageBox::~TinyMessageBox() {
  const BoxServices& services = g_box_services.Get();
  if (services.report_exposure) services.report_exposure(false, card_id_, source_card_id_);
}

// Controls missing from the skin stay null, and Show and Notify check for that before using them.
void TinyMessageBox::InitWindow() {
  SetIcon(IDI_INSTALLER_ICON);
  close_btn_ = m_pm.FindControl<DuiLib::CButtonUI>(L"close_btn");
  confirm_btn_ = m_pm.FindControl<DuiLib::CButtonUI>(L"confirm_btn");
  cancel_btn_ = m_pm.FindControl<DuiLib::CButtonUI>(L"cancel_btn");
  title_label_ = m_pm.FindControl<DuiLib::CLabelUI>(L"title_label");
  content_label_ = m_pm.FindControl<DuiLib::CLabelUI>(L"content_label");
  feedback_icon_ = m_pm.FindControl<DuiLib::CButtonUI>(L"feedback_icon");
  feedback_label_ = m_pm.FindControl<DuiLib::CButtonUI>(L"feedback_label");
}

void TinyMessageBox::Notify(DuiLib::TNotifyUI& msg) {
  if (msg.sType == L"click") {
    const BoxServices& services = g_box_services.Get();
    auto report = [&](const char* element) {
      if (services.report_click) services.report_click(card_id_, source_card_id_, element, {});
    };
    if (msg.pSender == close_btn_) {
      Close(kClose);
      report("close_btn");
      // The button is disabled after its click, so a second click while the box closes does
      // nothing.
      close_btn_->SetEnabled(false);
    } else if (msg.pSender == confirm_btn_) {
      OnConfirm();
      confirm_btn_->SetEnabled(false);
    } else if (msg.pSender == cancel_btn_) {
      Close(kCancel);
      report("cancel_btn");
      cancel_btn_->SetEnabled(false);
    } else if (msg.pSender == feedback_icon_) {
      OpenFeedbackLink("feedback_icon");
    } else if (msg.pSender == feedback_label_) {
      OpenFeedbackLink("feedback_label");
    }
  }
  // Every message, clicks included, is passed on to the base class.
  WindowImplBase::Notify(msg);
}

void TinyMessageBox::OpenFeedbackLink(const std::string& element) {
  const BoxServices& services = g_box_services.Get();
  // The link may come from a server: only web links go to the shell.
  if (!IsOpenableBoxLink(link_.link)) {
    LOG("feedback link refused: not an http or https link");
  } else if (services.open_link_with_diagnosis) {
    services.open_link_with_diagnosis(link_.link, true);
  }
  if (services.report_click) services.report_click(card_id_, source_card_id_, element, {});
}

void TinyMessageBox::OnConfirm() {
  Close(kConfirm);
  const BoxServices& services = g_box_services.Get();
  if (services.report_click) services.report_click(card_id_, source_card_id_, "confirm_btn", {});
  // After a confirm, the cancel-install request is sent for the SDK product, after the click is
  // reported.
  if (services.send_cancel_install) services.send_cancel_install(GetGConfig().sdk_product);
}

LRESULT TinyMessageBox::OnClose(UINT, WPARAM wparam, LPARAM, BOOL& handled) {
  // A close request from outside the buttons (the system, another program) closes as the
  // close button does.
  if (wparam != kConfirm && wparam != kCancel && wparam != kClose) {
    Close(kClose);
    handled = TRUE;
  }
  return 0;
}

LRESULT TinyMessageBox::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM, BOOL& handled) {
  // Escape and the system close end the box with kClose; any other message is left unhandled.
  handled = HandleBoxCloseKeys(*this, msg, wparam, kClose) ? TRUE : FALSE;
  return 0;
}
