/*
 * Lets tests drive a WindowImplBase through its paint manager m_pm. They can find controls by name
 * and click them directly or by posting real mouse messages. They can fire and inspect timers,
 * pump the thread's message queue, draw the window into a 32-bit top-down bitmap and composite one
 * bitmap over another.
 */
#include "test_access.h"

#include <algorithm>
#include <cstring>

namespace DuiLib::ui_test {

CControlUI* Find(WindowImplBase& window, const std::wstring& name) { return window.m_pm.FindControl(name); }

// Refuses what a user could not click (hidden, disabled or non-interactive) and then calls
// Activate directly, with no mouse messages involved.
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

// The control is matched by name as GetTimers reports it; `elapse` is written only when a match is
// found.
bool HasTimer(const WindowImplBase& window, const std::wstring& name, UINT id, UINT* elapse) {
  for (const auto& timer : window.m_pm.GetTimers()) {
    if (timer.control == name && timer.id == id) {
      if (elapse) *elapse = timer.elapse;
      return true;
    }
  }
  return false;
}

// Dispatches at most `limit` messages. A WM_QUIT is posted again so that an outer loop still
// receives it, and pumping stops there.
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

// Move, press and release are queued in that order, like a real pointer, and dispatched together;
// the point is in client coordinates packed 16 bits each.
void PostClickAt(HWND window, POINT pt) {
  const LPARAM at = MAKELPARAM(pt.x, pt.y);
  ::PostMessageW(window, WM_MOUSEMOVE, 0, at);
  ::PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
  ::PostMessageW(window, WM_LBUTTONUP, 0, at);
  PumpUntilIdle();
}

namespace {

// Without a window, the skin's initial size stands in for the client (664,480 gives a 664 by 480
// bitmap). A zero-sized client returns an empty bitmap. GdiFlush makes batched GDI drawing reach
// the DIB's bits before they are copied.
Bitmap Draw(WindowImplBase& window, bool frame) {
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
    if (frame) {
      // The frame path gets the raw bits so that it can rewrite each pixel's alpha after drawing.
      window.m_pm.RenderFrame(memory, static_cast<uint32_t*>(bits), client);
    } else {
      window.m_pm.Render(memory, client);
    }
    ::GdiFlush();
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    std::memcpy(out.pixels.data(), bits, out.pixels.size() * sizeof(uint32_t));
    ::SelectObject(memory, old);
  }
  if (bitmap) ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  return out;
}

}  // namespace

Bitmap Render(WindowImplBase& window) { return Draw(window, false); }

Bitmap RenderFrame(WindowImplBase& window) { return Draw(window, true); }

// Premultiplied source-over on the blue, green and red bytes: each is top + below × (255 − top
// alpha) / 255, capped at 255. With top alpha 128 and top red 64 over red 200, this gives 64 + 99
// = 163. Top pixels falling outside `below` are skipped.
Bitmap Over(const Bitmap& below, const Bitmap& top, POINT at) {
  Bitmap out = below;
  for (int y = 0; y < top.height; ++y) {
    for (int x = 0; x < top.width; ++x) {
      const int bx = at.x + x, by = at.y + y;
      if (bx < 0 || by < 0 || bx >= out.width || by >= out.height) continue;
      const uint32_t t = top.pixels[static_cast<size_t>(y) * top.width + x];
      uint32_t& b = out.pixels[static_cast<size_t>(by) * out.width + bx];
      const uint32_t keep = 255 - (t >> 24);
      uint32_t mixed = 0;
      for (int shift = 0; shift <= 16; shift += 8) {
        const uint32_t channel = ((t >> shift) & 0xFF) + ((b >> shift) & 0xFF) * keep / 255;
        mixed |= std::min<uint32_t>(channel, 255) << shift;
      }
      b = mixed;
    }
  }
  return out;
}

}  // namespace DuiLib::ui_test
