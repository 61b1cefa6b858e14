#include "window_impl.h"

#include "skin_builder.h"

namespace DuiLib {

WindowImplBase::~WindowImplBase() {
  if (window_ && ::IsWindow(window_)) {
    // No virtual call may reach a half-destroyed object.
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    EnableOwner();
    ::DestroyWindow(window_);
  }
  window_ = nullptr;
}

LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  return 0;
}

LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  return 0;
}

void WindowImplBase::Notify(TNotifyUI&) {}

bool WindowImplBase::RegisterWindowClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  HINSTANCE instance = CPaintManagerUI::GetInstance();
  if (::GetClassInfoExW(instance, GetWindowClassName(), &wc)) return true;
  wc = WNDCLASSEXW{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = &WindowImplBase::WindowProc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = GetWindowClassName();
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND WindowImplBase::Create(HWND parent, const wchar_t* title, DWORD style, DWORD ex_style, int x, int y, int cx,
                            int cy) {
  if (window_ || !RegisterWindowClass()) return nullptr;
  HWND window = ::CreateWindowExW(ex_style, GetWindowClassName(), title, style, x, y, cx, cy, parent, nullptr,
                                  CPaintManagerUI::GetInstance(), this);
  return window;
}

void WindowImplBase::ShowWindow(bool show, bool take_focus) {
  if (window_) ::ShowWindow(window_, show ? (take_focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE) : SW_HIDE);
}

void WindowImplBase::CenterWindow() {
  if (!window_) return;
  RECT rect;
  ::GetWindowRect(window_, &rect);
  RECT area{};
  HWND owner = ::GetWindow(window_, GW_OWNER);
  MONITORINFO info{sizeof(info)};
  if (owner && ::IsWindowVisible(owner) && !::IsIconic(owner)) {
    ::GetWindowRect(owner, &area);
  } else if (::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &info)) {
    area = info.rcWork;
  } else {
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  }
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  const int x = area.left + ((area.right - area.left) - w) / 2;
  const int y = area.top + ((area.bottom - area.top) - h) / 2;
  ::SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WindowImplBase::ResizeClient(int cx, int cy) {
  // The skin draws the whole window: its client area is the window, the box and its shadow.
  if (!window_) return;
  const RECT m = m_pm.GetFrameMargins();
  ::SetWindowPos(window_, nullptr, 0, 0, m_pm.Scale(cx) + m.left + m.right, m_pm.Scale(cy) + m.top + m.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void WindowImplBase::SetIcon(UINT resource_id) {
  if (!window_) return;
  HINSTANCE instance = CPaintManagerUI::GetInstance();
  HANDLE big = ::LoadImageW(instance, MAKEINTRESOURCEW(resource_id), IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                            ::GetSystemMetrics(SM_CYICON), LR_SHARED);
  HANDLE small = ::LoadImageW(instance, MAKEINTRESOURCEW(resource_id), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                              ::GetSystemMetrics(SM_CYSMICON), LR_SHARED);
  if (big) ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (small) ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
}

void WindowImplBase::EnableOwner() {
  if (!modal_ || !window_ || !owner_disabled_) return;
  owner_disabled_ = false;
  if (HWND owner = ::GetWindow(window_, GW_OWNER)) ::EnableWindow(owner, TRUE);
}

UINT WindowImplBase::ShowModal(bool show) {
  if (!window_) return 0;
  HWND owner = ::GetWindow(window_, GW_OWNER);
  modal_ = true;
  // The owner gets back the state the box found: one disabled already (under another box, or
  // while its owner waits for something else) stays so when this box goes.
  owner_disabled_ = owner && ::IsWindowEnabled(owner);
  if (owner_disabled_) ::EnableWindow(owner, FALSE);
  if (show) {
    ShowWindow(true);
    // The box takes the keyboard as it opens (its owner, now disabled, had it): Esc reaches the
    // box without a click on it first.
    ::SetForegroundWindow(window_);
    ::SetActiveWindow(window_);
    ::SetFocus(window_);
  }
  MSG msg;
  bool quit = false;
  WPARAM quit_code = 0;
  while (window_) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      quit = got == 0;
      quit_code = msg.wParam;
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (window_) {
    EnableOwner();
    ::DestroyWindow(window_);
  }
  modal_ = false;
  if (quit) ::PostQuitMessage(static_cast<int>(quit_code));
  return result_;
}

void WindowImplBase::Close(UINT result) {
  if (window_) ::PostMessageW(window_, WM_CLOSE, result, 0);
}

LRESULT CALLBACK WindowImplBase::WindowProc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  WindowImplBase* self = nullptr;
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    self = static_cast<WindowImplBase*>(create->lpCreateParams);
    self->window_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<WindowImplBase*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  }
  if (!self) return ::DefWindowProcW(window, msg, wparam, lparam);
  if (msg == WM_NCDESTROY) {
    const LRESULT result = ::DefWindowProcW(window, msg, wparam, lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->m_pm.Init(nullptr);
    self->window_ = nullptr;
    return result;
  }
  return self->HandleMessage(msg, wparam, lparam);
}

LRESULT WindowImplBase::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_CREATE: {
      m_pm.Init(window_);
      // Before the skin is read, so that its fonts are made for this window's DPI.
      m_pm.SetDpi(CPaintManagerUI::DpiForWindow(window_));
      auto root = CDialogBuilder::Create(GetSkinFile(), m_pm);
      if (!root) return -1;
      m_pm.AttachDialog(std::move(root));
      m_pm.AddNotifier(this);
      m_pm.ApplyFrame();
      // The window takes the skin's size, scaled to its DPI, with room for the box's shadow.
      const SIZE size = m_pm.GetInitSize();
      if (size.cx > 0 && size.cy > 0) ResizeClient(size.cx, size.cy);
      InitWindow();
      return 0;
    }
    // Moved to a monitor of another DPI (or the user changed the scale): the system proposes
    // the rectangle the window should take; everything else scales with the new DPI.
    case WM_DPICHANGED: {
      m_pm.SetDpi(HIWORD(wparam));
      if (const auto* suggested = reinterpret_cast<const RECT*>(lparam)) {
        ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    }
    // The skin draws the whole window: no frame, no non-client area.
    case WM_NCCALCSIZE:
      return 0;
    case WM_NCACTIVATE:
      return ::IsIconic(window_) ? ::DefWindowProcW(window_, msg, wparam, lparam) : TRUE;
    case WM_NCPAINT:
      return 0;
    case WM_CLOSE: {
      BOOL handled = FALSE;
      const LRESULT result = OnClose(msg, wparam, lparam, handled);
      if (handled) return result;
      result_ = static_cast<UINT>(wparam);
      EnableOwner();
      ::DestroyWindow(window_);
      return 0;
    }
    case WM_DESTROY:
      m_pm.KillAllTimers();
      EnableOwner();
      break;
    default:
      break;
  }
  LRESULT result = 0;
  if (m_pm.MessageHandler(msg, wparam, lparam, result)) return result;
  BOOL handled = FALSE;
  result = HandleCustomMessage(msg, wparam, lparam, handled);
  if (handled) return result;
  return ::DefWindowProcW(window_, msg, wparam, lparam);
}

}  // namespace DuiLib
