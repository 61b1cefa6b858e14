#pragma once
// The installer's modal question box: title, text, up to two buttons and the support-group
// link. Results: 1 confirm, 2 cancel, 8 closed (close button, Esc, Alt+F4 or the system
// menu); 0 when the box could not be made.

#include <windows.h>

#include <string>

#include "window_impl.h"
#include "wrapper/feedback_group_link.h"

class TinyMessageBox : public DuiLib::WindowImplBase {
 public:
  static constexpr UINT kConfirm = 1;
  static constexpr UINT kCancel = 2;
  static constexpr UINT kClose = 8;
  // The confirm button alone sits in the middle of its row.
  static constexpr RECT kSingleButtonPadding = {196, 0, 0, 0};

  static UINT Show(HWND parent, const std::string& card_id, const std::string& source_card_id,
                   const std::wstring& title, const std::wstring& content, const FeedbackGroupLink& link,
                   const std::wstring& confirm_text, const std::wstring& cancel_text);

  TinyMessageBox(std::string card_id, std::string source_card_id);
  ~TinyMessageBox() override;

  const wchar_t* GetWindowClassName() const override { return L"corvane_install_messagebox"; }
  std::wstring GetSkinFile() override { return L"corvan_install_messagebox.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT OnClose(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;

  void OnConfirm();

 private:
  void OpenFeedbackLink(const std::string& element);

  DuiLib::CButtonUI* close_btn_ = nullptr;
  DuiLib::CButtonUI* confirm_btn_ = nullptr;
  DuiLib::CButtonUI* cancel_btn_ = nullptr;
  DuiLib::CLabelUI* title_label_ = nullptr;
  DuiLib::CLabelUI* content_label_ = nullptr;
  DuiLib::CButtonUI* feedback_icon_ = nullptr;
  DuiLib::CButtonUI* feedback_label_ = nullptr;
  std::string card_id_;
  std::string source_card_id_;
  FeedbackGroupLink link_;
};

// Caption of the boxes: the configured display name, else the product's.
std::wstring BoxCaption();
// Keyboard and system-menu closing of a box: Esc and SC_CLOSE become a close request with
// `close_result`; a close request without one of the box's results gets it too.
bool HandleBoxCloseKeys(DuiLib::WindowImplBase& box, UINT msg, WPARAM wparam, UINT close_result);
