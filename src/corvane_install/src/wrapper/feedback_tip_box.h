#pragma once
// The modal feedback box of the installer window: join the support group or open the feedback
// page, with the diagnosis pack when its check box is selected. Results: 1 join, 2 feedback
// page, 8 closed (close button, Esc, Alt+F4 or the system menu); 0 when it could not be made.

#include <windows.h>

#include <string>

#include "window_impl.h"
#include "wrapper/feedback_group_link.h"

class FeedbackTipBox : public DuiLib::WindowImplBase {
 public:
  static constexpr char kCardId[] = "install_feedback_tip_card";
  static constexpr UINT kJoinGroup = 1;
  static constexpr UINT kForum = 2;
  static constexpr UINT kClose = 8;

  static UINT Show(HWND parent, const std::string& source_card_id, const FeedbackGroupLink& link);

  explicit FeedbackTipBox(std::string source_card_id);
  ~FeedbackTipBox() override;

  const wchar_t* GetWindowClassName() const override { return L"corvane_install_feedback_box"; }
  std::wstring GetSkinFile() override { return L"corvan_install_feedback_box.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT OnClose(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;

  void OnJoinGroup();
  void OnForum();

 private:
  bool DiagnosisChosen() const;

  DuiLib::CButtonUI* close_btn_ = nullptr;
  DuiLib::CButtonUI* joinwubbo_btn_ = nullptr;
  DuiLib::CButtonUI* forum_btn_ = nullptr;
  DuiLib::COptionUI* diagnosis_option_ = nullptr;
  DuiLib::CLabelUI* content_label_ = nullptr;
  std::string card_id_ = kCardId;
  std::string source_card_id_;
  FeedbackGroupLink link_;
};
