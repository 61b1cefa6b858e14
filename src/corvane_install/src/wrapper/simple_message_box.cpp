/*
 * A modal box built over the message-box skin. It shows the request's title and text and labels
 * the confirm and cancel buttons, and a button whose text is empty is hidden. A click on confirm,
 * cancel or close ends the modal loop with kBoxConfirm, kBoxCancel or kBoxClose, and
 * ShowSimpleMessageBox returns that value, or 0 when the window cannot be created.
 */
#include "wrapper/simple_message_box.h"

#include "window_impl.h"

namespace {

class SimpleMessageBox : public DuiLib::WindowImplBase {
 public:
  // The request is held by value, so the caller's request may go away once the box exists.
  explicit SimpleMessageBox(const MessageBoxRequest& request) : request_(request) {}
  const wchar_t* GetWindowClassName() const override { return L"corvane_install_messagebox"; }
  std::wstring GetSkinFile() override { return L"corvan_install_messagebox.xml"; }
  void InitWindow() override {
    // Each control is looked up by name and skipped when the skin lacks it.
    if (auto* title = m_pm.FindControl<DuiLib::CLabelUI>(L"title_label")) title->SetText(request_.title);
    if (auto* content = m_pm.FindControl<DuiLib::CLabelUI>(L"content_label")) content->SetText(request_.content);
    auto* confirm = m_pm.FindControl<DuiLib::CButtonUI>(L"confirm_btn");
    auto* cancel = m_pm.FindControl<DuiLib::CButtonUI>(L"cancel_btn");
    if (confirm) {
      confirm->SetText(request_.confirm);
      confirm->SetVisible(!request_.confirm.empty());
    }
    if (cancel) {
      cancel->SetText(request_.cancel);
      cancel->SetVisible(!request_.cancel.empty());
    }
  }
  void Notify(DuiLib::TNotifyUI& msg) override {
    // Only clicks matter here; every other notification is left alone.
    if (msg.sType != L"click") return;
    const std::wstring& name = msg.pSender->GetName();
    if (name == L"confirm_btn") Close(kBoxConfirm);
    if (name == L"cancel_btn") Close(kBoxCancel);
    if (name == L"close_btn") Close(kBoxClose);
  }

 private:
  // The box is a stack object in ShowSimpleMessageBox, so it lives only until ShowModal returns.
  MessageBoxRequest request_;
};

}  // namespace

int ShowSimpleMessageBox(const MessageBoxRequest& request) {
  SimpleMessageBox box(request);
  // The box is created without WS_VISIBLE; ShowModal shows it after it is centred.
  if (!box.Create(request.parent, L"PelkrowPavoro", WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU,
                  WS_EX_WINDOWEDGE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT))
    return 0;
  box.CenterWindow();
  // ShowModal returns the value passed to Close in Notify.
  return static_cast<int>(box.ShowModal());
}
