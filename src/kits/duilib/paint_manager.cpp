/*
 * Loads skin files and runs one skin window. A skin source shared by the whole process and guarded
 * by a mutex (instance, folder, folder-or-archive mode, archive) serves LoadResource for every
 * window, while each CPaintManagerUI owns its root control tree, fonts, picture cache, timers and
 * notifier list. The host calls Init with the window and AttachDialog with a root, then passes
 * window messages to MessageHandler. MessageHandler lays the tree out inside the frame's margins,
 * paints it double-buffered or as a layered picture with rounded corners and shadow, and turns
 * mouse messages into hot, pushed and Activate calls. Layout is lazy: need_layout_ or a new client
 * size triggers it at the next paint, hit test or click.
 */
#include "paint_manager.h"

#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "png_image.h"
#include "zip_reader.h"

namespace DuiLib {
namespace {

// The skin source shared by every paint manager in the process; each function in this file takes
// the mutex before touching the other fields.
struct ResourceState {
  std::mutex mutex;
  HINSTANCE instance = nullptr;
  std::wstring folder;
  ResourceType type = ResourceType::kFile;
  std::unique_ptr<ZipReader> zip;
};

ResourceState& Resources() {
  static ResourceState state;
  return state;
}

// Drive paths with a separator ("C:\a.png", "C:/a.png") or a double-separator prefix
// ("\\server\a.png") count as absolute; "C:a.png" does not, because name[2] is 'a', and ClimbsOut
// then rejects it for its colon.
bool IsAbsolute(const std::wstring& name) {
  return (name.size() > 2 && name[1] == L':' && (name[2] == L'\\' || name[2] == L'/')) ||
         (name.size() > 1 && (name[0] == L'\\' || name[0] == L'/') && (name[1] == L'\\' || name[1] == L'/'));
}

// Rejects empty names, names starting at a root, any colon, and any path component that is exactly
// "..": "img/../x.png" splits into img, .., x.png and is refused, while "a..b.png" passes.
bool ClimbsOut(const std::wstring& name) {
  if (name.empty() || name[0] == L'\\' || name[0] == L'/' || name.find(L':') != std::wstring::npos) return true;
  size_t start = 0;
  // The loop also visits the empty component after a trailing separator, and stops once start
  // passes the end.
  while (start <= name.size()) {
    size_t end = name.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = name.size();
    if (name.compare(start, end - start, L"..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Yields nothing when opening fails, the size cannot be read, the file exceeds max_size or the
// read comes up short; an empty file yields an empty vector.
std::optional<std::vector<uint8_t>> ReadPlainFile(const std::wstring& path, size_t max_size) {
  // A skin folder may be anyone's: a pipe at a file's name may learn who reads it, never act as
  // the reader.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::vector<uint8_t>> result;
  LARGE_INTEGER size{};
  // The size is checked before the buffer is allocated, so max_size bounds the memory taken.
  if (::GetFileSizeEx(file, &size) && size.QuadPart >= 0 && static_cast<uint64_t>(size.QuadPart) <= max_size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    // A zero-byte file skips ReadFile entirely.
    if (bytes.empty() || (::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
                          read == bytes.size())) {
      result = std::move(bytes);
    }
  }
  ::CloseHandle(file);
  return result;
}

// Converts to UTF-8 so names can be compared with the archive's byte-string entry names; a failed
// conversion gives an empty string.
std::string Narrow(const std::wstring& name) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

// UpdateLayered calls the layered update through this holder's Get(); it starts out as the
// system's UpdateLayeredWindow.
base::Seam<UpdateLayeredWindowFn> g_update_layered_window(&::UpdateLayeredWindow);

// ---- skin source -------------------------------------------------------------------------------

void CPaintManagerUI::SetInstance(HINSTANCE instance) {
  std::lock_guard lock(Resources().mutex);
  Resources().instance = instance;
}

HINSTANCE CPaintManagerUI::GetInstance() {
  std::lock_guard lock(Resources().mutex);
  // Falls back to the executable's own module when no instance was set.
  return Resources().instance ? Resources().instance : ::GetModuleHandleW(nullptr);
}

void CPaintManagerUI::SetResourcePath(const std::wstring& folder) {
  std::lock_guard lock(Resources().mutex);
  Resources().folder = folder;
  // A separator is appended so LoadResource can simply concatenate folder and name: "skin" becomes
  // "skin\", "skin/" is kept, and an empty folder stays empty.
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') Resources().folder += L'\\';
}

std::wstring CPaintManagerUI::GetResourcePath() {
  std::lock_guard lock(Resources().mutex);
  return Resources().folder;
}

void CPaintManagerUI::SetResourceType(ResourceType type) {
  std::lock_guard lock(Resources().mutex);
  Resources().type = type;
}

// The archive is opened outside the lock; a failed open clears any archive set earlier instead of
// keeping it.
bool CPaintManagerUI::SetResourceZip(const void* data, size_t size) {
  auto zip = std::make_unique<ZipReader>(data, size);
  const bool ok = zip->IsOpen();
  std::lock_guard lock(Resources().mutex);
  Resources().zip = ok ? std::move(zip) : nullptr;
  return ok;
}

bool CPaintManagerUI::HasResourceZip() {
  std::lock_guard lock(Resources().mutex);
  return Resources().zip != nullptr;
}

// The instance is left as it is.
void CPaintManagerUI::ResetResources() {
  std::lock_guard lock(Resources().mutex);
  Resources().folder.clear();
  Resources().type = ResourceType::kFile;
  Resources().zip.reset();
}

// Compares names byte for byte, whereas LoadResource ignores case, so "A.png" can load while this
// reports it absent.
bool CPaintManagerUI::ZipHasEntry(const std::wstring& name) {
  const std::string wanted = Narrow(name);
  std::lock_guard lock(Resources().mutex);
  if (!Resources().zip) return false;
  for (const auto& e : Resources().zip->Entries()) {
    if (e.name == wanted) return true;
  }
  return false;
}

// Order matters: empty names fail, absolute names are read directly even in archive mode, relative
// names that climb out are refused, and only then is the archive or the folder consulted.
std::optional<std::vector<uint8_t>> CPaintManagerUI::LoadResource(const std::wstring& name, size_t max_size) {
  if (name.empty()) return std::nullopt;
  if (IsAbsolute(name)) return ReadPlainFile(name, max_size);
  if (ClimbsOut(name)) return std::nullopt;
  std::wstring folder;
  {
    std::lock_guard lock(Resources().mutex);
    if (Resources().type == ResourceType::kZip) {
      // The archive alone: a name it lacks is not looked for beside it. The folder would be the
      // program's own, often the user's downloads, where anyone may leave a file of that name.
      if (!Resources().zip) return std::nullopt;
      // Picks the first entry whose name matches ignoring case.
      const auto* entry = [&]() -> const ZipReader::Entry* {
        std::string wanted = Narrow(name);
        for (const auto& e : Resources().zip->Entries()) {
          if (_stricmp(e.name.c_str(), wanted.c_str()) == 0) return &e;
        }
        return nullptr;
      }();
      // The declared size is checked before Extract is called, so an oversized entry is refused
      // without being extracted.
      if (!entry || entry->size > max_size) return std::nullopt;
      // Extraction runs while the lock is still held.
      return Resources().zip->Extract(entry->name);
    }
    // The folder is copied under the lock and the file read after it is released, so disk I/O
    // never holds the mutex.
    folder = Resources().folder;
  }
  return ReadPlainFile(folder + name, max_size);
}

// ---- the window ------------------------------------------------------------------------------

CPaintManagerUI::CPaintManagerUI() = default;

// Timers are killed while window_ is still set, then the owned font and bitmap handles are freed.
CPaintManagerUI::~CPaintManagerUI() {
  KillAllTimers();
  for (auto& [id, font] : fonts_) {
    if (font.handle) ::DeleteObject(font.handle);
  }
  for (auto& [name, image] : images_) {
    if (image.first) ::DeleteObject(image.first);
  }
}

void CPaintManagerUI::Init(HWND window) { window_ = window; }

// hot_ and pushed_ are cleared before the assignment destroys the old tree, since both may point
// into it.
bool CPaintManagerUI::AttachDialog(std::unique_ptr<CControlUI> root) {
  if (!root) return false;
  hot_ = pushed_ = nullptr;
  root_ = std::move(root);
  root_->SetManager(this);
  // The new tree is not laid out here; the next Layout call does it.
  need_layout_ = true;
  Invalidate();
  return true;
}

CControlUI* CPaintManagerUI::FindControl(const std::wstring& name) const {
  return root_ && !name.empty() ? root_->FindByName(name) : nullptr;
}

CControlUI* CPaintManagerUI::FindControl(POINT pt, bool interactive_only) const {
  return root_ ? root_->FindAt(pt, interactive_only) : nullptr;
}

// GetDpiForWindow is looked up once at run time, so the code still loads where user32 lacks it; a
// zero result or a missing function falls back to the screen's LOGPIXELSY, and to 96 if that fails
// too.
UINT CPaintManagerUI::DpiForWindow(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto get_dpi_for_window = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (window && get_dpi_for_window) {
    if (const UINT dpi = get_dpi_for_window(window)) return dpi;
  }
  // Before Windows 10 1607 there is one DPI for the whole system.
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// Zero is read as 96. Each font is remade at the new DPI, and a font whose remake fails keeps its
// old handle; the frame masks rebuild on the next render because masks_dpi_ no longer matches.
void CPaintManagerUI::SetDpi(UINT dpi) {
  if (dpi == 0) dpi = 96;
  if (dpi == dpi_) return;
  dpi_ = dpi;
  for (auto& [id, font] : fonts_) {
    if (HFONT remade = MakeFont(font)) {
      if (font.handle) ::DeleteObject(font.handle);
      font.handle = remade;
    }
  }
  need_layout_ = true;
  Invalidate();
}

// The negative height asks GDI for the character height in pixels, at least 1 after scaling.
HFONT CPaintManagerUI::MakeFont(const Font& font) const {
  return ::CreateFontW(-std::max(1, Scale(font.size)), 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH,
                       font.face.c_str());
}

// If the font cannot be created, any font already under this id stays untouched and the default id
// is not changed; a replaced font's old handle is deleted.
void CPaintManagerUI::AddFont(int id, const std::wstring& face, int size, bool bold, bool is_default) {
  Font font{face, size, bold, nullptr};
  font.handle = MakeFont(font);
  if (!font.handle) return;
  if (auto it = fonts_.find(id); it != fonts_.end() && it->second.handle) ::DeleteObject(it->second.handle);
  fonts_[id] = std::move(font);
  if (is_default) default_font_id_ = id;
}

// Lookup falls through from the id to the default font to the stock GUI font.
HFONT CPaintManagerUI::GetFont(int id) const {
  if (auto it = fonts_.find(id); it != fonts_.end()) return it->second.handle;
  if (default_font_id_) {
    if (auto it = fonts_.find(*default_font_id_); it != fonts_.end()) return it->second.handle;
  }
  return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
}

// Failures are cached too: a file that cannot be loaded or decoded is stored as a null bitmap of
// zero size and is not retried until ReleaseImage drops it.
HBITMAP CPaintManagerUI::GetImage(const std::wstring& file, SIZE* size) {
  auto it = images_.find(file);
  if (it == images_.end()) {
    std::pair<HBITMAP, SIZE> entry{nullptr, SIZE{}};
    if (auto bytes = LoadResource(file, kMaxPictureFileSize)) {
      if (auto picture = DecodePng(bytes->data(), bytes->size())) {
        entry = {CreatePictureBitmap(*picture), SIZE{picture->width, picture->height}};
      }
    }
    it = images_.emplace(file, entry).first;
  }
  if (size) *size = it->second.second;
  return it->second.first;
}

// Forgets the picture so the next GetImage reads it again, and asks for a repaint.
void CPaintManagerUI::ReleaseImage(const std::wstring& file) {
  auto it = images_.find(file);
  if (it == images_.end()) return;
  if (it->second.first) ::DeleteObject(it->second.first);
  images_.erase(it);
  Invalidate();
}

// Null pointers and notifiers already listed are ignored.
void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
  if (notifier && std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end())
    notifiers_.push_back(notifier);
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
  notifiers_.erase(std::remove(notifiers_.begin(), notifiers_.end(), notifier), notifiers_.end());
}

// Notifiers are called from a copy of the list, so one may add or remove notifiers inside Notify
// without breaking the loop.
void CPaintManagerUI::SendNotify(CControlUI* control, const std::wstring& type, WPARAM wparam, LPARAM lparam) {
  TNotifyUI msg{type, control, wparam, lparam};
  const auto notifiers = notifiers_;
  for (INotifyUI* notifier : notifiers) notifier->Notify(msg);
}

// Timers are keyed by a native id taken from next_timer_. Setting the same control and id again
// reuses its native id and only changes the interval, and that new interval is stored even when
// the system call fails. A brand-new timer is recorded only after SetTimer succeeds, although the
// counter advances either way.
bool CPaintManagerUI::SetTimer(CControlUI* control, UINT id, UINT elapse) {
  if (!control || !window_) return false;
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.control == control && it->second.id == id) {
      it->second.elapse = elapse;
      return ::SetTimer(window_, it->first, elapse, nullptr) != 0;
    }
  }
  const UINT_PTR native = next_timer_++;
  if (!::SetTimer(window_, native, elapse, nullptr)) return false;
  timers_[native] = Timer{control, id, elapse};
  return true;
}

// Without a window only the record is removed.
bool CPaintManagerUI::KillTimer(CControlUI* control, UINT id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.control == control && it->second.id == id) {
      if (window_) ::KillTimer(window_, it->first);
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void CPaintManagerUI::KillAllTimers() {
  for (auto& [native, timer] : timers_) {
    if (window_) ::KillTimer(window_, native);
  }
  timers_.clear();
}

// Reports each timer by its control's name, id and interval.
std::vector<TimerInfo> CPaintManagerUI::GetTimers() const {
  std::vector<TimerInfo> out;
  for (const auto& [native, timer] : timers_) out.push_back({timer.control->GetName(), timer.id, timer.elapse});
  return out;
}

// Sends the same notification WM_TIMER would, without waiting for the system; returns false when
// no such timer is set.
bool CPaintManagerUI::FireTimer(CControlUI* control, UINT id) {
  for (const auto& [native, timer] : timers_) {
    if (timer.control == control && timer.id == id) {
      SendNotify(control, L"timer", id);
      return true;
    }
  }
  return false;
}

void CPaintManagerUI::Invalidate() {
  if (window_) ::InvalidateRect(window_, nullptr, FALSE);
}

// The root is laid out only when flagged or when the client rectangle differs from the last one
// laid out; it gets the box inside the shadow margins.
void CPaintManagerUI::Layout(const RECT& client) {
  if (!root_) return;
  if (need_layout_ || !::EqualRect(&client, &laid_out_)) {
    need_layout_ = false;
    laid_out_ = client;
    root_->SetPos(BoxRect(client));
  }
}

// ---- the frame: rounded corners and shadow ----------------------------------------------------

void CPaintManagerUI::SetFrame(const WindowFrame& frame) {
  // Negative corner radii and shadow sizes become 0. Clearing masks_size_ forces MakeFrameMasks to
  // rebuild, and the layout is redone because the margins may have changed.
  frame_ = frame;
  frame_.corner.cx = std::max<LONG>(0, frame_.corner.cx);
  frame_.corner.cy = std::max<LONG>(0, frame_.corner.cy);
  frame_.shadow_size = std::max(0, frame_.shadow_size);
  masks_size_ = {};
  need_layout_ = true;
}

// A frame means both corner radii are positive, or the shadow has a size and a nonzero alpha byte.
bool CPaintManagerUI::HasFrame() const {
  return (frame_.corner.cx > 0 && frame_.corner.cy > 0) || (frame_.shadow_size > 0 && (frame_.shadow_color >> 24));
}

// The offset shifts the shadow, so it takes room from one side and adds it to the other: size 10
// with offset (0,4) gives margins 10, 6, 10, 14 before scaling, and none goes below 0.
RECT CPaintManagerUI::GetFrameMargins() const {
  if (frame_.shadow_size <= 0 || !(frame_.shadow_color >> 24)) return RECT{};
  const int size = frame_.shadow_size;
  const LONG dx = frame_.shadow_offset.x, dy = frame_.shadow_offset.y;
  return Scale(RECT{std::max<LONG>(0, size - dx), std::max<LONG>(0, size - dy), std::max<LONG>(0, size + dx),
                    std::max<LONG>(0, size + dy)});
}

// When the margins exceed the client, the box collapses to zero width or height instead of turning
// inside out.
RECT CPaintManagerUI::BoxRect(const RECT& client) const {
  const RECT m = GetFrameMargins();
  RECT box{client.left + m.left, client.top + m.top, client.right - m.right, client.bottom - m.bottom};
  if (box.right < box.left) box.right = box.left;
  if (box.bottom < box.top) box.bottom = box.top;
  return box;
}

// Only the layered style is added here; clearing layered_error_ lets a later size change skip the
// region fallback.
void CPaintManagerUI::ApplyFrame() {
  if (!window_ || !HasFrame()) return;
  const LONG_PTR ex_style = ::GetWindowLongPtrW(window_, GWL_EXSTYLE);
  ::SetWindowLongPtrW(window_, GWL_EXSTYLE, ex_style | WS_EX_LAYERED);
  layered_ = true;
  layered_error_ = 0;
  // A layered window shows nothing until its first update.
  Invalidate();
}

namespace {

// How much of the pixel at (x, y) lies inside the rectangle with elliptic corners, 0-255.
uint8_t BoxCover(int x, int y, const RECT& box, int rx, int ry) {
  // Pixels outside the box get 0; without rounded corners, and outside the four corner squares,
  // they get 255.
  if (x < box.left || x >= box.right || y < box.top || y >= box.bottom) return 0;
  if (rx <= 0 || ry <= 0) return 255;
  // The centre of the corner's ellipse when the pixel lies in a corner square.
  double cx, cy;
  if (x < box.left + rx) {
    cx = box.left + rx;
  } else if (x >= box.right - rx) {
    cx = box.right - rx;
  } else {
    return 255;
  }
  if (y < box.top + ry) {
    cy = box.top + ry;
  } else if (y >= box.bottom - ry) {
    cy = box.bottom - ry;
  } else {
    return 255;
  }
  // Sampled 4 x 4 inside the pixel, so that the arc's edge is smooth.
  int inside = 0;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      const double px = (x + (i + 0.5) / 4 - cx) / rx, py = (y + (j + 0.5) / 4 - cy) / ry;
      if (px * px + py * py <= 1.0) ++inside;
    }
  }
  // The sample count maps to coverage: 16 gives 255 and 8 gives 127. With rx=ry=4, pixel (0,0) has
  // all 16 samples outside the ellipse centred at (4,4), giving 0.
  return static_cast<uint8_t>(inside * 255 / 16);
}

// The shadow's alpha at the pixel's centre: full under the box, then fading to nothing over
// `size` pixels outside the rounded rectangle.
uint8_t ShadowAlpha(int x, int y, const RECT& rect, double radius, double size, uint8_t darkness) {
  const double half_w = (rect.right - rect.left) / 2.0, half_h = (rect.bottom - rect.top) / 2.0;
  // The radius is capped at half the shorter side so the rounded-rectangle distance stays valid.
  radius = std::min({radius, half_w, half_h});
  const double qx = std::abs(x + 0.5 - (rect.left + half_w)) - (half_w - radius);
  const double qy = std::abs(y + 0.5 - (rect.top + half_h)) - (half_h - radius);
  // A signed distance to the rounded rectangle: positive outside, zero or below on or inside it.
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
  if (outside <= 0) return darkness;
  if (outside >= size) return 0;
  const double t = 1.0 - outside / size;
  // A quadratic fade: darkness 128, size 10 and a point 5 pixels out give t=0.5 and alpha 32.
  return static_cast<uint8_t>(std::lround(darkness * t * t));
}

}  // namespace

// The masks are cached for one width, height and DPI. The shadow is worked out only where the box
// does not fully cover the pixel, and its size is at least 1 so ShadowAlpha never divides by zero.
void CPaintManagerUI::MakeFrameMasks(int width, int height) {
  if (masks_size_.cx == width && masks_size_.cy == height && masks_dpi_ == dpi_) return;
  const size_t count = static_cast<size_t>(width) * height;
  box_cover_.assign(count, 0);
  shadow_alpha_.assign(count, 0);
  const RECT box = BoxRect(RECT{0, 0, width, height});
  const int rx = Scale(frame_.corner.cx), ry = Scale(frame_.corner.cy);
  const bool shadow = frame_.shadow_size > 0;
  RECT shadow_rect = box;
  ::OffsetRect(&shadow_rect, Scale(frame_.shadow_offset.x), Scale(frame_.shadow_offset.y));
  const double size = std::max(1, Scale(frame_.shadow_size));
  const auto darkness = static_cast<uint8_t>(frame_.shadow_color >> 24);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * width + x;
      box_cover_[i] = BoxCover(x, y, box, rx, ry);
      if (shadow && box_cover_[i] < 255) shadow_alpha_[i] = ShadowAlpha(x, y, shadow_rect, std::min(rx, ry), size, darkness);
    }
  }
  masks_size_ = {width, height};
  masks_dpi_ = dpi_;
}

// The controls are drawn first and GdiFlush makes sure the DIB bits hold the drawing before they
// are read; every pixel is then rewritten as premultiplied ARGB.
void CPaintManagerUI::RenderFrame(HDC dc, uint32_t* bits, const RECT& client) {
  Render(dc, client);
  ::GdiFlush();
  const int width = client.right - client.left, height = client.bottom - client.top;
  if (!bits || width <= 0 || height <= 0) return;
  MakeFrameMasks(width, height);
  const uint32_t sr = (frame_.shadow_color >> 16) & 0xFF, sg = (frame_.shadow_color >> 8) & 0xFF,
                 sb = frame_.shadow_color & 0xFF;
  const size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t cover = box_cover_[i];
    const uint32_t p = bits[i];
    // Fully covered pixels keep their colour and become opaque, since GDI leaves the alpha byte
    // undefined.
    if (cover == 255) {
      bits[i] = 0xFF000000u | (p & 0xFFFFFF);
      continue;
    }
    // The box's edge over the shadow, both premultiplied: what the screen shows over anything.
    const uint32_t shade = shadow_alpha_[i] * (255 - cover) / 255;
    const uint32_t a = cover + shade;
    const uint32_t r = (((p >> 16) & 0xFF) * cover + sr * shade) / 255;
    const uint32_t g = (((p >> 8) & 0xFF) * cover + sg * shade) / 255;
    const uint32_t b = ((p & 0xFF) * cover + sb * shade) / 255;
    bits[i] = (a << 24) | (r << 16) | (g << 8) | b;
  }
}

bool CPaintManagerUI::UpdateLayered() {
  RECT client;
  // An empty client, as when minimised, counts as success and draws nothing.
  if (!::GetClientRect(window_, &client) || client.right <= 0 || client.bottom <= 0) return true;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = client.right;
  // The negative height makes the DIB top-down, so row 0 is the top row, matching the masks'
  // y*width+x layout.
  info.bmiHeader.biHeight = -client.bottom;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  DWORD error = 0;
  if (!screen || !memory || !bitmap || !bits) {
    error = ::GetLastError();
    // A substitute code makes sure a failure is never recorded as 0, which would read as success.
    if (!error) error = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    RenderFrame(memory, static_cast<uint32_t*>(bits), client);
    SIZE size{client.right, client.bottom};
    POINT origin{0, 0};
    // AC_SRC_ALPHA expects premultiplied pixels, which RenderFrame produces.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    if (!g_update_layered_window.Get()(window_, screen, nullptr, &size, memory, &origin, 0, &blend, ULW_ALPHA)) {
      error = ::GetLastError();
      if (!error) error = ERROR_GEN_FAILURE;
    }
    ::SelectObject(memory, old);
  }
  if (bitmap) ::DeleteObject(bitmap);
  if (memory) ::DeleteDC(memory);
  if (screen) ::ReleaseDC(nullptr, screen);
  // Any failure turns layering off for good.
  if (error) DropLayering(error);
  return error == 0;
}

// A layered window the system does not update stays unseen: the box goes on as a plain window
// with its corners cut by a region, and keeps the cause for whoever asks.
void CPaintManagerUI::DropLayering(DWORD error) {
  // The cause is kept for later; a nonzero layered_error_ also makes WM_SIZE refresh the region.
  layered_error_ = error;
  layered_ = false;
  const LONG_PTR ex_style = ::GetWindowLongPtrW(window_, GWL_EXSTYLE);
  ::SetWindowLongPtrW(window_, GWL_EXSTYLE, ex_style & ~static_cast<LONG_PTR>(WS_EX_LAYERED));
  ApplyRegion();
  ::RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN);
}

// CreateRoundRectRgn takes the corner ellipse's full width and height, hence twice the radii;
// without corners the region is the plain box.
void CPaintManagerUI::ApplyRegion() {
  RECT client;
  if (!window_ || !::GetClientRect(window_, &client)) return;
  const RECT box = BoxRect(client);
  const int rx = Scale(frame_.corner.cx), ry = Scale(frame_.corner.cy);
  HRGN region = rx > 0 && ry > 0 ? ::CreateRoundRectRgn(box.left, box.top, box.right + 1, box.bottom + 1, 2 * rx, 2 * ry)
                                 : ::CreateRectRgnIndirect(&box);
  // The window owns the region once it is set.
  if (region && !::SetWindowRgn(window_, region, TRUE)) ::DeleteObject(region);
}

// A click can come before the paint that follows a change of size or visibility: it is
// matched against the layout the next paint would draw.
void CPaintManagerUI::LayoutForClient() {
  if (!window_) return;
  RECT client;
  if (::GetClientRect(window_, &client)) Layout(client);
}

// The whole client, shadow margins included, is first filled white; RenderFrame later replaces the
// margins with the shadow alpha.
void CPaintManagerUI::Render(HDC dc, const RECT& client) {
  Layout(client);
  HBRUSH white = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
  ::FillRect(dc, &client, white);
  if (root_ && root_->IsVisible()) root_->Paint(dc);
}

// The old hot control is told before the new one.
void CPaintManagerUI::SetHotControl(CControlUI* control) {
  if (hot_ == control) return;
  if (hot_) hot_->SetHot(false);
  hot_ = control;
  if (hot_) hot_->SetHot(true);
}

bool CPaintManagerUI::MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result) {
  switch (msg) {
    // Erasing is suppressed because WM_PAINT covers every pixel itself.
    case WM_ERASEBKGND:
      result = 1;
      return true;
    // Returns false so default processing still runs; the region is refreshed only after layering
    // has been dropped.
    case WM_SIZE:
      need_layout_ = true;
      if (layered_error_ && HasFrame()) ApplyRegion();
      Invalidate();
      return false;
    case WM_SHOWWINDOW:
      // A layered window is not painted when it appears; its picture must be made again.
      if (wparam && layered_) Invalidate();
      return false;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint and EndPaint mark the area valid, or WM_PAINT would keep arriving.
      if (layered_) {
        // The picture goes to the screen through the layered update, with its alpha.
        ::BeginPaint(window_, &ps);
        ::EndPaint(window_, &ps);
        UpdateLayered();
        result = 0;
        return true;
      }
      HDC dc = ::BeginPaint(window_, &ps);
      RECT client;
      ::GetClientRect(window_, &client);
      // Drawn into memory first and copied in one go, so controls never flicker.
      HDC memory = ::CreateCompatibleDC(dc);
      // The bitmap is at least 1x1, so a zero-sized client does not make creation fail.
      HBITMAP bitmap = ::CreateCompatibleBitmap(dc, std::max<LONG>(1, client.right), std::max<LONG>(1, client.bottom));
      HGDIOBJ old = ::SelectObject(memory, bitmap);
      Render(memory, client);
      ::BitBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
               ps.rcPaint.bottom - ps.rcPaint.top, memory, ps.rcPaint.left, ps.rcPaint.top, SRCCOPY);
      ::SelectObject(memory, old);
      ::DeleteObject(bitmap);
      ::DeleteDC(memory);
      ::EndPaint(window_, &ps);
      result = 0;
      return true;
    }
    case WM_PRINTCLIENT: {
      RECT client;
      ::GetClientRect(window_, &client);
      // Draws straight into the caller's DC, without double buffering or the frame's alpha.
      Render(reinterpret_cast<HDC>(wparam), client);
      result = 0;
      return true;
    }
    case WM_NCHITTEST: {
      POINT pt{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      ::ScreenToClient(window_, &pt);
      RECT client;
      ::GetClientRect(window_, &client);
      // Points outside the client go to default handling, such as borders.
      if (!::PtInRect(&client, pt)) return false;
      // Laid out first so the box and controls match the current size.
      Layout(client);
      // The shadow around the box is no part of it: clicks there go to what lies below.
      const RECT box = BoxRect(client);
      if (!::PtInRect(&box, pt)) {
        result = HTTRANSPARENT;
        return true;
      }
      // The caption strip drags the window, except where a button or option sits.
      if (pt.y - box.top < Scale(caption_height_) && !FindControl(pt, true)) {
        result = HTCAPTION;
      } else {
        result = HTCLIENT;
      }
      return true;
    }
    // Mouse leave is requested once per entry and requested again after WM_MOUSELEAVE; disabled
    // controls never become hot, and the pushed control shows as pushed only while the pointer is
    // over it.
    case WM_MOUSEMOVE: {
      LayoutForClient();
      if (!tracking_leave_) {
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, window_, 0};
        tracking_leave_ = ::TrackMouseEvent(&track) != FALSE;
      }
      POINT pt{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      CControlUI* hit = FindControl(pt, true);
      if (hit && !hit->IsEnabled()) hit = nullptr;
      SetHotControl(hit);
      if (pushed_) pushed_->SetPushed(hit == pushed_);
      result = 0;
      return true;
    }
    case WM_MOUSELEAVE:
      tracking_leave_ = false;
      SetHotControl(nullptr);
      result = 0;
      return true;
    case WM_LBUTTONDOWN:
    // A double click counts as another press, so a fast second click still pushes the control; the
    // capture makes sure the release arrives even off the window.
    case WM_LBUTTONDBLCLK: {
      LayoutForClient();
      POINT pt{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      CControlUI* hit = FindControl(pt, true);
      if (hit && hit->IsEnabled()) {
        pushed_ = hit;
        hit->SetPushed(true);
        ::SetCapture(window_);
      }
      result = 0;
      return true;
    }
    case WM_LBUTTONUP: {
      LayoutForClient();
      POINT pt{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      CControlUI* pushed = pushed_;
      // pushed_ is cleared before Activate, so a handler that replaces the tree or presses again
      // finds no stale pointer.
      pushed_ = nullptr;
      if (::GetCapture() == window_) ::ReleaseCapture();
      if (pushed) {
        pushed->SetPushed(false);
        // The click counts only when the button is released over the same control it went down on.
        if (FindControl(pt, true) == pushed) pushed->Activate();
      }
      result = 0;
      return true;
    }
    case WM_TIMER: {
      // Native ids this manager did not set are passed on for default handling.
      auto it = timers_.find(wparam);
      if (it == timers_.end()) return false;
      // Copied before notifying, because a notifier may kill the timer and erase its entry.
      const Timer timer = it->second;
      SendNotify(timer.control, L"timer", timer.id);
      result = 0;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace DuiLib
