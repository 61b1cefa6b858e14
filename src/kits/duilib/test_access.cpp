#include "test_access.h"

#include <cstring>

namespace DuiLib::ui_test {

CControlUI* Find(WindowImplBase& window, const std::wstring& name) { return window.m_pm.FindControl(name); }

bool Click(WindowImplBase& window, const std::wstring& name) {
  CControlUI* control = Find(window, name);
  if (!control || !control->IsShownOnScreen() || !control->IsEnabled() || !control->IsInteractive()) return false;
  control->Activate();
  return true;
}

bool FireTimer(WindowImplBase& window, const std::wstring& name, UINT id) {
  CControlUI* control = Find(window, name);
  return control && window.m_pm.FireTimer(control, id);
}

std::vector<TimerInfo> Timers(const WindowImplBase& window) { return window.m_pm.GetTimers(); }

bool HasTimer(const WindowImplBase& window, const std::wstring& name, UINT id, UINT* elapse) {
  for (const auto& timer : window.m_pm.GetTimers()) {
    if (timer.control == name && timer.id == id) {
      if (elapse) *elapse = timer.elapse;
      return true;
    }
  }
  return false;
}

int PumpUntilIdle(int limit) {
  int handled = 0;
  MSG msg;
  while (handled < limit && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
    ++handled;
  }
  return handled;
}

POINT Centre(const CControlUI& control) {
  const RECT& r = control.GetPos();
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

void PostClickAt(HWND window, POINT pt) {
  const LPARAM at = MAKELPARAM(pt.x, pt.y);
  ::PostMessageW(window, WM_MOUSEMOVE, 0, at);
  ::PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
  ::PostMessageW(window, WM_LBUTTONUP, 0, at);
  PumpUntilIdle();
}

Bitmap Render(WindowImplBase& window) {
  Bitmap out;
  HWND hwnd = window.GetHWND();
  RECT client{};
  if (hwnd) {
    ::GetClientRect(hwnd, &client);
  } else {
    const SIZE size = window.m_pm.GetInitSize();
    client = RECT{0, 0, size.cx, size.cy};
  }
  out.width = client.right;
  out.height = client.bottom;
  if (out.width <= 0 || out.height <= 0) return out;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = out.width;
  info.bmiHeader.biHeight = -out.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (bitmap && bits) {
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    window.m_pm.Render(memory, client);
    ::GdiFlush();
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    std::memcpy(out.pixels.data(), bits, out.pixels.size() * sizeof(uint32_t));
    ::SelectObject(memory, old);
  }
  if (bitmap) ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  return out;
}

}  // namespace DuiLib::ui_test
