#pragma once
// One per window: owns the control tree, draws it double-buffered, routes mouse and timer
// messages to controls and delivers notifications synchronously on the window's thread.
// Its static side holds the skin source shared by every window of the process.

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/seam.h"
#include "controls.h"

namespace DuiLib {

// How a layered window's picture reaches the screen (UpdateLayeredWindow); tests replace it to
// see what a window does when the system refuses it.
using UpdateLayeredWindowFn = BOOL(WINAPI*)(HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD);
extern base::Seam<UpdateLayeredWindowFn> g_update_layered_window;

// The box's outline from the skin's Window element, in 96-DPI units: "roundcorner" ("rx,ry", the
// corners' radii) and, with "showshadow" true, a soft shadow "shadowsize" wide around the box,
// moved by "shadowposition" ("dx,dy"), of "shadowcolor" (#AARRGGBB: the alpha is its darkness
// along the box's edge). A window with either is layered: its picture carries per-pixel alpha.
struct WindowFrame {
  SIZE corner{};
  int shadow_size = 0;
  POINT shadow_offset{};
  uint32_t shadow_color = 0x33000000;
};

struct TNotifyUI {
  std::wstring sType;  // "click", "timer", "selectchanged"
  CControlUI* pSender = nullptr;
  WPARAM wParam = 0;  // the timer id for "timer"
  LPARAM lParam = 0;
};

class INotifyUI {
 public:
  virtual void Notify(TNotifyUI& msg) = 0;

 protected:
  ~INotifyUI() = default;
};

enum class ResourceType { kFile, kZip };

struct TimerInfo {
  std::wstring control;
  UINT id = 0;
  UINT elapse = 0;
};

class CPaintManagerUI {
 public:
  CPaintManagerUI();
  ~CPaintManagerUI();
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  // --- the skin source, process-wide -------------------------------------------------
  static void SetInstance(HINSTANCE instance);
  static HINSTANCE GetInstance();
  static void SetResourcePath(const std::wstring& folder);
  static std::wstring GetResourcePath();
  static void SetResourceType(ResourceType type);
  // A copy of the zip is kept; a password is not supported (the skin has none).
  static bool SetResourceZip(const void* data, size_t size);
  // When zip resources are selected, the file from the zip, and nothing for a relative name
  // it does not hold; else the plain file under the resource folder. Absolute paths are read as
  // they are; relative names that climb out of the resource folder are refused. Files over
  // `max_size` are refused before they are read.
  static std::optional<std::vector<uint8_t>> LoadResource(const std::wstring& name, size_t max_size);
  // Whether a readable skin archive is held, and whether it holds an entry of exactly this
  // name ('/' separated, letter case counts).
  static bool HasResourceZip();
  static bool ZipHasEntry(const std::wstring& name);
  // Drops the zip and the folder (tests).
  static void ResetResources();

  // --- the window ----------------------------------------------------------------------
  void Init(HWND window);
  HWND GetPaintWindow() const { return window_; }
  bool AttachDialog(std::unique_ptr<CControlUI> root);
  CControlUI* GetRoot() const { return root_.get(); }
  void SetInitSize(int cx, int cy) { init_size_ = {cx, cy}; }
  SIZE GetInitSize() const { return init_size_; }
  void SetCaptionHeight(int height) { caption_height_ = height; }
  int GetCaptionHeight() const { return caption_height_; }
  void SetFrame(const WindowFrame& frame);
  const WindowFrame& GetFrame() const { return frame_; }
  bool HasFrame() const;
  // Pixels between the window's edges and the box's at the present DPI: the shadow's room.
  RECT GetFrameMargins() const;
  // The box (where the control tree lies) inside a client rectangle.
  RECT BoxRect(const RECT& client) const;
  // Makes the window layered when the skin gives it a frame; called once the skin is attached.
  void ApplyFrame();
  bool IsLayered() const { return layered_; }
  // The system's error code from the layered update that failed, 0 while none did. After it the
  // window is a plain one whose region rounds the box's corners, without the shadow.
  DWORD GetLayeredError() const { return layered_error_; }

  CControlUI* FindControl(const std::wstring& name) const;
  // Null when the name is unknown or the control is not a T.
  template <typename T>
  T* FindControl(const std::wstring& name) const {
    return dynamic_cast<T*>(FindControl(name));
  }
  CControlUI* FindControl(POINT pt, bool interactive_only = false) const;

  // Skin sizes are in units of a 96-DPI screen; the window is drawn at its own DPI and every
  // size, font and picture scales by it. 96 until the window tells otherwise.
  UINT GetDpi() const { return dpi_; }
  // Makes the fonts again and lays the tree out anew.
  void SetDpi(UINT dpi);
  int Scale(int value) const { return ::MulDiv(value, static_cast<int>(dpi_), 96); }
  RECT Scale(const RECT& rect) const {
    return RECT{Scale(rect.left), Scale(rect.top), Scale(rect.right), Scale(rect.bottom)};
  }
  // The DPI the system gives the window: its monitor's where the system offers per-monitor
  // DPI, else the system's; 96 for a process that did not declare itself DPI-aware (the
  // system then scales the window's pixels itself).
  static UINT DpiForWindow(HWND window);

  // Fonts by skin id, `size` in 96-DPI pixels; -1 is the default font. A second font of the same
  // id replaces the first.
  void AddFont(int id, const std::wstring& face, int size, bool bold, bool is_default);
  HFONT GetFont(int id) const;
  // Cached picture by file name; null when it cannot be loaded.
  HBITMAP GetImage(const std::wstring& file, SIZE* size);
  // Drops a picture from the cache: the next use reads the file again. For pictures the program
  // replaces (a downloaded logo), which would otherwise stay in memory for the window's life.
  void ReleaseImage(const std::wstring& file);
  bool HasCachedImage(const std::wstring& file) const { return images_.count(file) != 0; }

  void AddNotifier(INotifyUI* notifier);
  void RemoveNotifier(INotifyUI* notifier);
  void SendNotify(CControlUI* control, const std::wstring& type, WPARAM wparam = 0, LPARAM lparam = 0);

  bool SetTimer(CControlUI* control, UINT id, UINT elapse);
  bool KillTimer(CControlUI* control, UINT id);
  void KillAllTimers();
  std::vector<TimerInfo> GetTimers() const;
  // What WM_TIMER does for the control's timer; false when it is not running.
  bool FireTimer(CControlUI* control, UINT id);

  void Invalidate();
  void NeedLayout() { need_layout_ = true; }
  // Lays the tree out for the client size when needed, then draws it into the DC.
  void Render(HDC dc, const RECT& client);
  // As Render, into a top-down 32-bit DIB of the client's size selected into `dc`, then turns its
  // pixels into premultiplied ARGB: the box opaque inside its rounded outline, the shadow around.
  void RenderFrame(HDC dc, uint32_t* bits, const RECT& client);

  // Handles what the paint manager owns; true when the message is consumed.
  bool MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result);

  CControlUI* GetHot() const { return hot_; }

 private:
  struct Timer {
    CControlUI* control;
    UINT id;
    UINT elapse;
  };
  void SetHotControl(CControlUI* control);
  void Layout(const RECT& client);
  void LayoutForClient();
  bool UpdateLayered();
  void DropLayering(DWORD error);
  void ApplyRegion();
  void MakeFrameMasks(int width, int height);

  HWND window_ = nullptr;
  std::unique_ptr<CControlUI> root_;
  SIZE init_size_{};
  int caption_height_ = 0;
  WindowFrame frame_;
  bool layered_ = false;
  DWORD layered_error_ = 0;
  // Per pixel of the client, 0-255: how much of it the box covers, and the shadow's alpha.
  // Made again when the size or the DPI changes.
  std::vector<uint8_t> box_cover_;
  std::vector<uint8_t> shadow_alpha_;
  SIZE masks_size_{};
  UINT masks_dpi_ = 0;
  bool need_layout_ = true;
  RECT laid_out_{};
  struct Font {
    std::wstring face;
    int size = 12;
    bool bold = false;
    HFONT handle = nullptr;
  };
  HFONT MakeFont(const Font& font) const;
  UINT dpi_ = 96;
  std::map<int, Font> fonts_;
  // By id, not by handle: a font replaced under the same id must not leave a dangling default.
  std::optional<int> default_font_id_;
  std::map<std::wstring, std::pair<HBITMAP, SIZE>> images_;
  std::vector<INotifyUI*> notifiers_;
  std::map<UINT_PTR, Timer> timers_;
  UINT_PTR next_timer_ = 0x1000;
  CControlUI* hot_ = nullptr;
  CControlUI* pushed_ = nullptr;
  bool tracking_leave_ = false;
};

}  // namespace DuiLib
