/*
 * Implements a small tree of GDI-painted controls. CControlUI holds the shared state (text,
 * colours, images, visibility, size hints), filled from attribute strings or from setters.
 * CContainerUI owns its children and places them when its own SetPos runs: floating children
 * first, then the flowing ones through LayoutFlow, which the vertical and horizontal layouts
 * override. Setters that change looks call Invalidate, and those that change size or visibility
 * also request layout; both do nothing until a manager is set. Sizes are stored unscaled and
 * passed through Dpi at layout and paint time.
 */
#include "controls.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "paint_manager.h"
#include "png_image.h"

namespace DuiLib {
namespace {

// Only these two exact strings count as true, so "TRUE" or "yes" reads as false.
bool IsTrue(const std::wstring& value) { return value == L"true" || value == L"1"; }

// Leading digits are taken and the rest ignored: "12px" gives 12, and text with no digits gives 0.
int ToInt(const std::wstring& value) { return static_cast<int>(std::wcstol(value.c_str(), nullptr, 10)); }

// "l,t,r,b"; missing numbers stay 0.
RECT ParseRect(const std::wstring& value) {
  // Numbers may be separated by any run of commas and blanks; "4,8" gives {4,8,0,0}.
  long n[4] = {0, 0, 0, 0};
  const wchar_t* p = value.c_str();
  for (int i = 0; i < 4 && *p; ++i) {
    wchar_t* end = nullptr;
    n[i] = std::wcstol(p, &end, 10);
    // No digits at this point stops the parse, and the remaining sides stay 0.
    if (end == p) break;
    p = end;
    while (*p == L',' || *p == L' ') ++p;
  }
  return RECT{n[0], n[1], n[2], n[3]};
}

// Drops the alpha byte; RGB packs the three channels into COLORREF's own byte order.
COLORREF ToColorRef(uint32_t argb) { return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF); }

}  // namespace

// Takes an optional '#', then an optional "0x", then up to 8 hex digits; anything else gives 0,
// which paints as fully transparent.
uint32_t ParseColor(const std::wstring& text) {
  std::wstring t = text;
  if (!t.empty() && t[0] == L'#') t.erase(0, 1);
  if (t.size() > 2 && t[0] == L'0' && (t[1] == L'x' || t[1] == L'X')) t.erase(0, 2);
  if (t.empty() || t.size() > 8 || !std::all_of(t.begin(), t.end(), [](wchar_t c) { return std::iswxdigit(c); }))
    return 0;
  uint32_t value = static_cast<uint32_t>(std::wcstoul(t.c_str(), nullptr, 16));
  // Six or fewer digits become opaque: "#FF0000" gives 0xFFFF0000, while "80FF0000" keeps alpha
  // 0x80. Three digits are not expanded, so "#F00" gives 0xFF000F00.
  if (t.size() <= 6) value |= 0xFF000000;
  return value;
}

// ---- CControlUI -------------------------------------------------------------------------

void CControlUI::SetText(std::wstring text) {
  if (text_ == text) return;
  text_ = std::move(text);
  Invalidate();
}

void CControlUI::SetTextColor(uint32_t argb) {
  text_color_ = argb;
  Invalidate();
}

void CControlUI::SetDisabledTextColor(uint32_t argb) {
  disabled_text_color_ = argb;
  Invalidate();
}

void CControlUI::SetTextPadding(const RECT& padding) {
  text_padding_ = padding;
  Invalidate();
}

void CControlUI::SetBkColor(uint32_t argb) {
  bk_color_ = argb;
  Invalidate();
}

void CControlUI::SetBkImage(std::wstring file) {
  bk_image_ = std::move(file);
  Invalidate();
}

void CControlUI::SetFont(int id) {
  font_ = id;
  Invalidate();
}

// Hiding clears hot and pushed so a control shown again starts unhighlighted; layouts give hidden
// children no space, so the parent must lay out again.
void CControlUI::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (!visible_) {
    hot_ = false;
    pushed_ = false;
  }
  NeedParentLayout();
}

bool CControlUI::IsShownOnScreen() const {
  // Shown only if this control and every ancestor are visible; position and manager are not
  // checked.
  for (const CControlUI* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

// Disabling drops hot and pushed; the size is unchanged, so a repaint is enough.
void CControlUI::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  if (!enabled_) {
    hot_ = false;
    pushed_ = false;
  }
  Invalidate();
}

// A leaf only stores its rectangle; CContainerUI::SetPos also places the children.
void CControlUI::SetPos(const RECT& rect) {
  pos_ = rect;
  Invalidate();
}

void CControlUI::SetFixedWidth(int w) {
  // Negative widths clamp to 0, and 0 is what the layouts read as "no fixed width, stretch".
  fixed_width_ = std::max(0, w);
  NeedParentLayout();
}

void CControlUI::SetPadding(const RECT& rect) {
  padding_ = rect;
  NeedParentLayout();
}

void CControlUI::SetFixedHeight(int h) {
  fixed_height_ = std::max(0, h);
  NeedParentLayout();
}

// Unknown names are ignored. Fields are written directly with no repaint or layout request, and
// "visible"/"enabled" here leave hot and pushed as they are.
void CControlUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"name") {
    name_ = value;
  } else if (name == L"text") {
    text_ = value;
  } else if (name == L"textcolor") {
    text_color_ = ParseColor(value);
  } else if (name == L"disabledtextcolor") {
    disabled_text_color_ = ParseColor(value);
  } else if (name == L"bkcolor") {
    bk_color_ = ParseColor(value);
  } else if (name == L"bkimage") {
    bk_image_ = value;
  } else if (name == L"font") {
    font_ = ToInt(value);
  } else if (name == L"visible") {
    visible_ = IsTrue(value);
  } else if (name == L"enabled") {
    enabled_ = IsTrue(value);
  } else if (name == L"width") {
    fixed_width_ = std::max(0, ToInt(value));
  } else if (name == L"height") {
    fixed_height_ = std::max(0, ToInt(value));
  } else if (name == L"padding") {
    padding_ = ParseRect(value);
  } else if (name == L"float") {
    float_ = IsTrue(value);
  } else if (name == L"pos") {
    float_pos_ = ParseRect(value);
    // Giving a position takes the control out of the flow; the container places it relative to its
    // inner rectangle.
    float_ = true;
  } else if (name == L"align") {
    // Any other value, including an empty one, aligns left.
    text_align_ = value == L"center" ? DT_CENTER : value == L"right" ? DT_RIGHT : DT_LEFT;
  } else if (name == L"multiline") {
    multiline_ = IsTrue(value);
  } else if (name == L"textpadding") {
    text_padding_ = ParseRect(value);
  }
}

// Background colour, then background image, then text, each drawn over the one before.
void CControlUI::Paint(HDC dc) {
  PaintBkColor(dc, bk_color_, pos_);
  if (!bk_image_.empty()) PaintImage(dc, bk_image_, pos_);
  if (!text_.empty()) PaintText(dc, text_, enabled_ ? text_color_ : disabled_text_color_, pos_);
}

CControlUI* CControlUI::FindAt(POINT pt, bool interactive_only) {
  if (!visible_ || !::PtInRect(&pos_, pt)) return nullptr;
  // With `interactive_only`, a control that is not interactive is not a hit even when the point is
  // inside it.
  if (interactive_only && !IsInteractive()) return nullptr;
  return this;
}

CControlUI* CControlUI::FindByName(const std::wstring& name) { return name_ == name ? this : nullptr; }

// A leaf visits only itself; containers recurse, parent before children.
void CControlUI::ForEach(const void* context, void (*visit)(const void*, CControlUI*)) { visit(context, this); }

void CControlUI::SetHot(bool hot) {
  if (hot_ == hot) return;
  hot_ = hot;
  Invalidate();
}

void CControlUI::SetPushed(bool pushed) {
  if (pushed_ == pushed) return;
  pushed_ = pushed;
  Invalidate();
}

void CControlUI::Activate() {}

// Without a manager, values pass through unscaled.
int CControlUI::Dpi(int value) const { return manager_ ? manager_->Scale(value) : value; }

RECT CControlUI::Dpi(const RECT& rect) const { return manager_ ? manager_->Scale(rect) : rect; }

void CControlUI::Invalidate() {
  if (manager_) manager_->Invalidate();
}

void CControlUI::NeedParentLayout() {
  if (manager_) {
    manager_->NeedLayout();
    manager_->Invalidate();
  }
}

// Alpha 0 or an empty rectangle draws nothing; an opaque colour uses a plain brush; any other
// alpha stretches one blended pixel over the rectangle.
void CControlUI::PaintBkColor(HDC dc, uint32_t argb, const RECT& rect) {
  const BYTE alpha = static_cast<BYTE>(argb >> 24);
  if (alpha == 0 || rect.right <= rect.left || rect.bottom <= rect.top) return;
  if (alpha == 0xFF) {
    HBRUSH brush = ::CreateSolidBrush(ToColorRef(argb));
    ::FillRect(dc, &rect, brush);
    ::DeleteObject(brush);
    return;
  }
  Picture one;
  one.width = one.height = 1;
  // AC_SRC_ALPHA expects premultiplied colour: 0x80FF0000 has alpha 128, so red becomes
  // 255*128/255 = 128 and the pixel is 0x80800000.
  const uint32_t r = ((argb >> 16) & 0xFF) * alpha / 255, g = ((argb >> 8) & 0xFF) * alpha / 255,
                 b = (argb & 0xFF) * alpha / 255;
  one.pixels = {(static_cast<uint32_t>(alpha) << 24) | (r << 16) | (g << 8) | b};
  HBITMAP bitmap = CreatePictureBitmap(one);
  HDC src = ::CreateCompatibleDC(dc);
  HGDIOBJ old = ::SelectObject(src, bitmap);
  // Constant alpha 255 leaves only the pixel's own alpha in effect.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  ::AlphaBlend(dc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, src, 0, 0, 1, 1, blend);
  ::SelectObject(src, old);
  ::DeleteDC(src);
  ::DeleteObject(bitmap);
}

void CControlUI::PaintImage(HDC dc, const std::wstring& file, const RECT& rect) {
  if (!manager_) return;
  SIZE size{};
  HBITMAP bitmap = manager_->GetImage(file, &size);
  // The whole bitmap, at the size the manager reported, is stretched onto `rect`; with no bitmap
  // nothing is drawn.
  if (!bitmap || rect.right <= rect.left || rect.bottom <= rect.top) return;
  HDC src = ::CreateCompatibleDC(dc);
  HGDIOBJ old = ::SelectObject(src, bitmap);
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  ::AlphaBlend(dc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, src, 0, 0, size.cx, size.cy,
               blend);
  ::SelectObject(src, old);
  ::DeleteDC(src);
}

void CControlUI::PaintText(HDC dc, const std::wstring& text, uint32_t argb, const RECT& rect) {
  const RECT pad = Dpi(text_padding_);
  RECT r{rect.left + pad.left, rect.top + pad.top, rect.right - pad.right, rect.bottom - pad.bottom};
  // With no manager or font, the text uses whatever font the DC already holds; a selected font is
  // swapped back afterwards.
  HFONT font = manager_ ? manager_->GetFont(font_) : nullptr;
  HGDIOBJ old = font ? ::SelectObject(dc, font) : nullptr;
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, ToColorRef(argb));
  UINT format = text_align_ | DT_NOPREFIX;
  // Single-line text is centred vertically and cut with an ellipsis; multiline text wraps at words
  // from the top.
  format |= multiline_ ? DT_WORDBREAK : (DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, format);
  if (old) ::SelectObject(dc, old);
}

// ---- CContainerUI -------------------------------------------------------------------------

bool CContainerUI::Add(std::unique_ptr<CControlUI> child) {
  if (!child) return false;
  // Parent and manager are set before the child is stored, so its Invalidate and layout requests
  // reach the manager; the container owns the child from here on.
  child->SetParent(this);
  child->SetManager(manager_);
  children_.push_back(std::move(child));
  NeedParentLayout();
  return true;
}

CControlUI* CContainerUI::GetItemAt(int index) const {
  return index >= 0 && index < GetCount() ? children_[index].get() : nullptr;
}

void CContainerUI::SetManager(CPaintManagerUI* manager) {
  CControlUI::SetManager(manager);
  // Recurses, since a child may itself be a container.
  for (auto& child : children_) child->SetManager(manager);
}

void CContainerUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"inset") {
    inset_ = ParseRect(value);
  } else if (name == L"childpadding") {
    child_padding_ = std::max(0, ToInt(value));
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

// Shrinks by the scaled inset: {0,0,100,50} with inset 5 on each side at scale 1 gives
// {5,5,95,45}.
RECT CContainerUI::Inner(const RECT& rect) const {
  const RECT inset = Dpi(inset_);
  return RECT{rect.left + inset.left, rect.top + inset.top, rect.right - inset.right, rect.bottom - inset.bottom};
}

void CContainerUI::PlaceFloat(CControlUI* child, const RECT& inner) {
  const RECT p = Dpi(child->GetFloatPos());
  // All four float values are offsets from the inner top-left: "10,10,60,30" gives a 50x20 box at
  // (left+10, top+10).
  child->SetPos(RECT{inner.left + p.left, inner.top + p.top, inner.left + p.right, inner.top + p.bottom});
}

void CContainerUI::SetPos(const RECT& rect) {
  CControlUI::SetPos(rect);
  const RECT inner = Inner(rect);
  for (auto& child : children_) {
    // Hidden floating children keep their old rectangles.
    if (child->IsVisible() && child->IsFloat()) PlaceFloat(child.get(), inner);
  }
  LayoutFlow(inner);
}

// A plain container stacks its flowing children on top of each other, each filling it.
void CContainerUI::LayoutFlow(const RECT& inner) {
  for (auto& child : children_) {
    if (!child->IsVisible() || child->IsFloat()) continue;
    const RECT m = Dpi(child->GetPadding());
    RECT r{inner.left + m.left, inner.top + m.top, inner.right - m.right, inner.bottom - m.bottom};
    // A fixed size anchors at the left or top margin; otherwise the child fills the inner
    // rectangle minus its padding.
    if (child->GetFixedWidth()) r.right = r.left + Dpi(child->GetFixedWidth());
    if (child->GetFixedHeight()) r.bottom = r.top + Dpi(child->GetFixedHeight());
    child->SetPos(r);
  }
}

void CContainerUI::Paint(HDC dc) {
  CControlUI::Paint(dc);
  HRGN clip = ::CreateRectRgn(0, 0, 0, 0);
  // GetClipRgn returns 1 only when the DC already has a clip region; otherwise the clip is removed
  // again afterwards with NULL.
  const bool had_clip = ::GetClipRgn(dc, clip) == 1;
  ::IntersectClipRect(dc, pos_.left, pos_.top, pos_.right, pos_.bottom);
  for (auto& child : children_) {
    if (child->IsVisible()) child->Paint(dc);
  }
  ::SelectClipRgn(dc, had_clip ? clip : nullptr);
  ::DeleteObject(clip);
}

CControlUI* CContainerUI::FindAt(POINT pt, bool interactive_only) {
  if (!visible_ || !::PtInRect(&pos_, pt)) return nullptr;
  // Later children are drawn on top, so they are hit first.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (CControlUI* hit = (*it)->FindAt(pt, interactive_only)) return hit;
  }
  // With `interactive_only`, the container itself is never the hit, only one of its descendants.
  return interactive_only ? nullptr : this;
}

// Depth first: this container, then each child's whole subtree in order.
CControlUI* CContainerUI::FindByName(const std::wstring& name) {
  if (name_ == name) return this;
  for (auto& child : children_) {
    if (CControlUI* found = child->FindByName(name)) return found;
  }
  return nullptr;
}

void CContainerUI::ForEach(const void* context, void (*visit)(const void*, CControlUI*)) {
  visit(context, this);
  for (auto& child : children_) child->ForEach(context, visit);
}

// Hidden children take no space; fixed sizes are kept, the rest share what is left.
void CVerticalLayoutUI::LayoutFlow(const RECT& inner) {
  // The first pass sums padding, fixed heights and gaps; the second gives what is left to the
  // stretching children.
  int fixed = 0, stretch = 0, count = 0;
  for (auto& child : children_) {
    if (!child->IsVisible() || child->IsFloat()) continue;
    const RECT m = Dpi(child->GetPadding());
    fixed += m.top + m.bottom;
    if (child->GetFixedHeight()) {
      fixed += Dpi(child->GetFixedHeight());
    } else {
      ++stretch;
    }
    ++count;
  }
  const int child_padding = Dpi(child_padding_);
  if (count > 1) fixed += child_padding * (count - 1);
  // Clamped so an overfull container gives stretching children no height; fixed children keep
  // their size and run past the bottom.
  const int left = std::max(0, static_cast<int>(inner.bottom - inner.top) - fixed);
  int y = inner.top;
  int shared = 0;
  for (auto& child : children_) {
    if (!child->IsVisible() || child->IsFloat()) continue;
    const RECT m = Dpi(child->GetPadding());
    int h = Dpi(child->GetFixedHeight());
    if (!h && stretch) {
      ++shared;
      // The last stretching child takes the remainder: 100 pixels over three gives 33, 33 and 34.
      h = shared == stretch ? left - (left / stretch) * (stretch - 1) : left / stretch;
    }
    RECT r{inner.left + m.left, y + m.top, inner.right - m.right, y + m.top + h};
    if (child->GetFixedWidth()) r.right = r.left + Dpi(child->GetFixedWidth());
    child->SetPos(r);
    // The next child starts below this one's bottom padding plus the gap between children.
    y = r.bottom + m.bottom + child_padding;
  }
}

// The same two passes as the vertical layout, sharing width: 205 pixels with gap 5 and two
// stretching children gives 100 each.
void CHorizontalLayoutUI::LayoutFlow(const RECT& inner) {
  int fixed = 0, stretch = 0, count = 0;
  for (auto& child : children_) {
    if (!child->IsVisible() || child->IsFloat()) continue;
    const RECT m = Dpi(child->GetPadding());
    fixed += m.left + m.right;
    if (child->GetFixedWidth()) {
      fixed += Dpi(child->GetFixedWidth());
    } else {
      ++stretch;
    }
    ++count;
  }
  const int child_padding = Dpi(child_padding_);
  if (count > 1) fixed += child_padding * (count - 1);
  const int left = std::max(0, static_cast<int>(inner.right - inner.left) - fixed);
  int x = inner.left;
  int shared = 0;
  for (auto& child : children_) {
    if (!child->IsVisible() || child->IsFloat()) continue;
    const RECT m = Dpi(child->GetPadding());
    int w = Dpi(child->GetFixedWidth());
    if (!w && stretch) {
      ++shared;
      w = shared == stretch ? left - (left / stretch) * (stretch - 1) : left / stretch;
    }
    RECT r{x + m.left, inner.top + m.top, x + m.left + w, inner.bottom - m.bottom};
    if (child->GetFixedHeight()) r.bottom = r.top + Dpi(child->GetFixedHeight());
    child->SetPos(r);
    x = r.right + m.right + child_padding;
  }
}

// ---- buttons and options ------------------------------------------------------------------

void CButtonUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"normalimage") {
    normal_image_ = value;
  } else if (name == L"hotimage") {
    hot_image_ = value;
  } else if (name == L"pushedimage") {
    pushed_image_ = value;
  } else if (name == L"disabledimage") {
    disabled_image_ = value;
  } else if (name == L"hottextcolor") {
    hot_text_color_ = ParseColor(value);
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

void CButtonUI::SetNormalImage(std::wstring file) {
  normal_image_ = std::move(file);
  Invalidate();
}

void CButtonUI::SetHotImage(std::wstring file) {
  hot_image_ = std::move(file);
  Invalidate();
}

void CButtonUI::SetPushedImage(std::wstring file) {
  pushed_image_ = std::move(file);
  Invalidate();
}

void CButtonUI::SetDisabledImage(std::wstring file) {
  disabled_image_ = std::move(file);
  Invalidate();
}

void CButtonUI::SetEnabled(bool enabled) {
  CLabelUI::SetEnabled(enabled);
  if (!enabled && manager_ && manager_->GetHot() == this) SetHot(false);
}

// Order of preference: disabled, pushed, hot, normal. A state without its own image falls back to
// the normal image.
const std::wstring& CButtonUI::StateImage() const {
  if (!enabled_ && !disabled_image_.empty()) return disabled_image_;
  if (enabled_ && pushed_ && !pushed_image_.empty()) return pushed_image_;
  if (enabled_ && hot_ && !hot_image_.empty()) return hot_image_;
  return normal_image_;
}

uint32_t CButtonUI::StateTextColor() const {
  if (!enabled_) return disabled_text_color_;
  // A hot colour of 0 counts as unset, so the normal colour is used.
  if (hot_ && hot_text_color_) return hot_text_color_;
  return text_color_;
}

void CButtonUI::Paint(HDC dc) {
  PaintBkColor(dc, bk_color_, pos_);
  if (!bk_image_.empty()) PaintImage(dc, bk_image_, pos_);
  const std::wstring& image = StateImage();
  // The state image is drawn over the background image.
  if (!image.empty()) PaintImage(dc, image, pos_);
  if (!text_.empty()) PaintText(dc, text_, StateTextColor(), pos_);
}

void CButtonUI::Activate() {
  // A click goes out only from a control that is shown, enabled and attached to a manager.
  if (!IsShownOnScreen() || !enabled_ || !manager_) return;
  manager_->SendNotify(this, L"click");
}

void COptionUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"selected") {
    selected_ = IsTrue(value);
  } else if (name == L"selectedimage") {
    selected_image_ = value;
  } else {
    CButtonUI::SetAttribute(name, value);
  }
}

void COptionUI::Selected(bool selected, bool notify) {
  // No change means no repaint and no notification.
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
  if (notify && manager_) manager_->SendNotify(this, L"selectchanged");
}

// The click goes out before the state flips; handlers that read the state see the old one.
void COptionUI::Activate() {
  if (!IsShownOnScreen() || !enabled_ || !manager_) return;
  manager_->SendNotify(this, L"click");
  Selected(!selected_);
}

const std::wstring& COptionUI::StateImage() const {
  // The selected image wins over every button state, the disabled one included.
  if (selected_ && !selected_image_.empty()) return selected_image_;
  return CButtonUI::StateImage();
}

// ---- progress and edit -----------------------------------------------------------------------

void CProgressUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"value") {
    value_ = std::clamp(ToInt(value), 0, 100);
  } else if (name == L"forecolor") {
    fore_color_ = ParseColor(value);
  } else if (name == L"foreimage") {
    fore_image_ = value;
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

void CProgressUI::SetValue(int value) {
  // Values outside 0 to 100 are clamped, not refused.
  value = std::clamp(value, 0, 100);
  if (value_ == value) return;
  value_ = value;
  Invalidate();
}

// Integer share of the width: 200 pixels at 37 gives 74.
int CProgressUI::FillWidth() const { return static_cast<int>((pos_.right - pos_.left) * value_ / 100); }

void CProgressUI::Paint(HDC dc) {
  PaintBkColor(dc, bk_color_, pos_);
  if (!bk_image_.empty()) PaintImage(dc, bk_image_, pos_);
  RECT fill = pos_;
  fill.right = fill.left + FillWidth();
  if (fill.right > fill.left) {
    if (!fore_image_.empty()) {
      PaintImage(dc, fore_image_, fill);
    } else {
      PaintBkColor(dc, fore_color_, fill);
    }
  }
  // The text colour does not depend on the enabled state here.
  if (!text_.empty()) PaintText(dc, text_, text_color_, pos_);
}

void CEditUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"readonly") {
    read_only_ = IsTrue(value);
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

}  // namespace DuiLib
