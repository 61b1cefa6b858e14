#pragma once
// A borderless window whose whole surface the paint manager draws from a skin. Derived
// classes name their window class and skin, bind controls in InitWindow and receive the
// close request, their own messages and the controls' notifications.

#include <windows.h>

#include <string>

#include "paint_manager.h"

namespace DuiLib {

class WindowImplBase : public INotifyUI {
 public:
  WindowImplBase() = default;
  virtual ~WindowImplBase();
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  virtual const wchar_t* GetWindowClassName() const = 0;
  // After the skin's control tree is attached, during creation.
  virtual void InitWindow() {}
  virtual std::wstring GetSkinFile() = 0;
  // The close request; set `handled` to keep the window open.
  virtual LRESULT OnClose(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled);
  // Messages the kit does not handle itself; set `handled` to consume one.
  virtual LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled);
  void Notify(TNotifyUI& msg) override;

  // Null when the class cannot be registered, the window cannot be made or its skin
  // cannot be read.
  HWND Create(HWND parent, const wchar_t* title, DWORD style, DWORD ex_style, int x, int y, int cx, int cy);
  HWND GetHWND() const { return window_; }
  void ShowWindow(bool show = true, bool take_focus = true);
  void CenterWindow();
  // Sets the box's size given in the skin's 96-DPI units; the window adds the shadow's room.
  void ResizeClient(int cx, int cy);
  void SetIcon(UINT resource_id);
  // Runs a message loop until the window is destroyed; the owner stays disabled meanwhile
  // and is enabled again before the window goes, unless it was disabled already when the loop
  // began (then it stays so). A WM_QUIT ends the loop, destroys the
  // window and is posted again for the loop outside. Returns the close result. Without `show`
  // the window keeps its visibility: a window already asked to close goes without being seen.
  UINT ShowModal(bool show = true);
  // Asks for closing with a result; the close request decides.
  void Close(UINT result = IDOK);

  CPaintManagerUI m_pm;

 protected:
  virtual LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam);

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam);
  bool RegisterWindowClass();
  void EnableOwner();

  HWND window_ = nullptr;
  UINT result_ = 0;
  bool modal_ = false;
  bool owner_disabled_ = false;  // the modal loop disabled the owner, and gives it back once
};

}  // namespace DuiLib
