#pragma once
// What tests and the screenshot tool need to drive a window without a person: clicks by
// name through the controls' own click path, timers fired on demand, the state of controls,
// a bounded message pump and a rendering of the window into memory.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "window_impl.h"

namespace DuiLib::ui_test {

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // top-down 0x00RRGGBB; premultiplied 0xAARRGGBB from RenderFrame
  uint32_t At(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height ? pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF : 0;
  }
  uint32_t Alpha(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height ? pixels[static_cast<size_t>(y) * width + x] >> 24 : 0;
  }
};

CControlUI* Find(WindowImplBase& window, const std::wstring& name);
// False when the control is missing, hidden (itself or a container above) or disabled.
bool Click(WindowImplBase& window, const std::wstring& name);
// False when the control has no such timer running.
bool FireTimer(WindowImplBase& window, const std::wstring& name, UINT id);
std::vector<TimerInfo> Timers(const WindowImplBase& window);
bool HasTimer(const WindowImplBase& window, const std::wstring& name, UINT id, UINT* elapse = nullptr);
// Dispatches queued messages of this thread until none is left or `limit` were handled;
// returns how many. Due timers are delivered like any other message, as the window's own
// loop would; FireTimer runs a control's timer before it is due. A WM_QUIT met on the way is
// posted again and ends the pump.
int PumpUntilIdle(int limit = 10000);
// The centre of the control in client coordinates.
POINT Centre(const CControlUI& control);
// Posts button down and up at a client point and pumps.
void PostClickAt(HWND window, POINT pt);
Bitmap Render(WindowImplBase& window);
// The picture a layered window hands the system: the box and its shadow with their alpha.
Bitmap RenderFrame(WindowImplBase& window);
// `top` drawn over `below` with its alpha, its top-left corner at `at` in `below`.
Bitmap Over(const Bitmap& below, const Bitmap& top, POINT at);

}  // namespace DuiLib::ui_test
