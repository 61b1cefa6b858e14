#pragma once
// The controls a skin is made of. None is a native child window: the paint manager draws
// them into the one window and routes the mouse to them.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace DuiLib {

class CPaintManagerUI;

// "#AARRGGBB", "0xAARRGGBB" or "AARRGGBB"; 6 digits mean opaque. 0 when unreadable.
uint32_t ParseColor(const std::wstring& text);

class CControlUI {
 public:
  CControlUI() = default;
  virtual ~CControlUI() = default;
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  virtual const wchar_t* GetClass() const { return L"Control"; }
  // Buttons and options take clicks; the rest let them through to the caption.
  virtual bool IsInteractive() const { return false; }

  const std::wstring& GetName() const { return name_; }
  void SetName(std::wstring name) { name_ = std::move(name); }

  const std::wstring& GetText() const { return text_; }
  void SetText(std::wstring text);
  uint32_t GetTextColor() const { return text_color_; }
  void SetTextColor(uint32_t argb);
  uint32_t GetBkColor() const { return bk_color_; }
  void SetBkColor(uint32_t argb);
  const std::wstring& GetBkImage() const { return bk_image_; }
  void SetBkImage(std::wstring file);
  int GetFont() const { return font_; }
  void SetFont(int id);
  uint32_t GetDisabledTextColor() const { return disabled_text_color_; }
  void SetDisabledTextColor(uint32_t argb);
  const RECT& GetTextPadding() const { return text_padding_; }
  void SetTextPadding(const RECT& padding);

  bool IsVisible() const { return visible_; }
  virtual void SetVisible(bool visible);
  // Visible itself and every container above it.
  bool IsShownOnScreen() const;
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);

  const RECT& GetPos() const { return pos_; }
  virtual void SetPos(const RECT& rect);
  int GetFixedWidth() const { return fixed_width_; }
  int GetFixedHeight() const { return fixed_height_; }
  void SetFixedWidth(int w);
  void SetFixedHeight(int h);
  const RECT& GetPadding() const { return padding_; }
  void SetPadding(const RECT& rect);
  bool IsFloat() const { return float_; }
  const RECT& GetFloatPos() const { return float_pos_; }

  // Skin attributes; unknown names are ignored.
  virtual void SetAttribute(const std::wstring& name, const std::wstring& value);

  CControlUI* GetParent() const { return parent_; }
  void SetParent(CControlUI* parent) { parent_ = parent; }
  CPaintManagerUI* GetManager() const { return manager_; }
  virtual void SetManager(CPaintManagerUI* manager) { manager_ = manager; }

  virtual void Paint(HDC dc);
  // Deepest control at the point that passes the filter (visible ones only).
  virtual CControlUI* FindAt(POINT pt, bool interactive_only);
  virtual CControlUI* FindByName(const std::wstring& name);
  virtual void ForEach(const void* context, void (*visit)(const void*, CControlUI*));

  // Mouse state, set by the paint manager.
  void SetHot(bool hot);
  void SetPushed(bool pushed);
  bool IsHot() const { return hot_; }
  bool IsPushed() const { return pushed_; }

  // The click itself: the paint manager calls it when the button goes up over the control,
  // tests call it through the same path.
  virtual void Activate();

 protected:
  // Skin sizes (96-DPI units) in the window's pixels.
  int Dpi(int value) const;
  RECT Dpi(const RECT& rect) const;
  void Invalidate();
  void NeedParentLayout();
  void PaintBkColor(HDC dc, uint32_t argb, const RECT& rect);
  void PaintImage(HDC dc, const std::wstring& file, const RECT& rect);
  void PaintText(HDC dc, const std::wstring& text, uint32_t argb, const RECT& rect);

  std::wstring name_;
  std::wstring text_;
  std::wstring bk_image_;
  uint32_t text_color_ = 0xFF000000;
  uint32_t disabled_text_color_ = 0xFF999999;
  uint32_t bk_color_ = 0;
  int font_ = -1;
  UINT text_align_ = DT_LEFT;
  bool multiline_ = false;
  RECT text_padding_{};
  bool visible_ = true;
  bool enabled_ = true;
  bool hot_ = false;
  bool pushed_ = false;
  RECT pos_{};
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  RECT padding_{};
  bool float_ = false;
  RECT float_pos_{};
  CControlUI* parent_ = nullptr;
  CPaintManagerUI* manager_ = nullptr;
};

class CContainerUI : public CControlUI {
 public:
  const wchar_t* GetClass() const override { return L"Container"; }
  bool Add(std::unique_ptr<CControlUI> child);
  int GetCount() const { return static_cast<int>(children_.size()); }
  CControlUI* GetItemAt(int index) const;
  void SetManager(CPaintManagerUI* manager) override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void SetPos(const RECT& rect) override;
  void Paint(HDC dc) override;
  CControlUI* FindAt(POINT pt, bool interactive_only) override;
  CControlUI* FindByName(const std::wstring& name) override;
  void ForEach(const void* context, void (*visit)(const void*, CControlUI*)) override;

 protected:
  // Lays out the children that flow; floating ones are placed by SetPos itself.
  virtual void LayoutFlow(const RECT& inner);
  RECT Inner(const RECT& rect) const;
  void PlaceFloat(CControlUI* child, const RECT& inner);

  std::vector<std::unique_ptr<CControlUI>> children_;
  RECT inset_{};
  int child_padding_ = 0;
};

class CVerticalLayoutUI : public CContainerUI {
 public:
  const wchar_t* GetClass() const override { return L"VerticalLayout"; }

 protected:
  void LayoutFlow(const RECT& inner) override;
};

class CHorizontalLayoutUI : public CContainerUI {
 public:
  const wchar_t* GetClass() const override { return L"HorizontalLayout"; }

 protected:
  void LayoutFlow(const RECT& inner) override;
};

class CLabelUI : public CControlUI {
 public:
  const wchar_t* GetClass() const override { return L"Label"; }
};

class CButtonUI : public CLabelUI {
 public:
  const wchar_t* GetClass() const override { return L"Button"; }
  bool IsInteractive() const override { return true; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void SetNormalImage(std::wstring file);
  const std::wstring& GetNormalImage() const { return normal_image_; }
  void SetHotImage(std::wstring file);
  const std::wstring& GetHotImage() const { return hot_image_; }
  void SetPushedImage(std::wstring file);
  const std::wstring& GetPushedImage() const { return pushed_image_; }
  void SetDisabledImage(std::wstring file);
  const std::wstring& GetDisabledImage() const { return disabled_image_; }
  void SetEnabled(bool enabled) override;
  void Paint(HDC dc) override;
  void Activate() override;

 protected:
  // The picture and text colour for the current state.
  virtual const std::wstring& StateImage() const;
  uint32_t StateTextColor() const;

  std::wstring normal_image_, hot_image_, pushed_image_, disabled_image_;
  uint32_t hot_text_color_ = 0;
};

class COptionUI : public CButtonUI {
 public:
  const wchar_t* GetClass() const override { return L"Option"; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  bool IsSelected() const { return selected_; }
  // Sends "selectchanged" when the state changes and notify is true.
  void Selected(bool selected, bool notify = true);
  void Activate() override;

 protected:
  const std::wstring& StateImage() const override;

  bool selected_ = false;
  std::wstring selected_image_;
};

class CProgressUI : public CLabelUI {
 public:
  const wchar_t* GetClass() const override { return L"Progress"; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  int GetValue() const { return value_; }
  // Clamped to 0..100.
  void SetValue(int value);
  void Paint(HDC dc) override;
  // Width of the filled part for the current rectangle.
  int FillWidth() const;

 private:
  int value_ = 0;
  uint32_t fore_color_ = 0xFF2F80FF;
  std::wstring fore_image_;
};

// Shows a text the user can read but not change; there is no caret and no native edit.
class CEditUI : public CLabelUI {
 public:
  const wchar_t* GetClass() const override { return L"Edit"; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  bool IsReadOnly() const { return read_only_; }

 private:
  bool read_only_ = true;
};

}  // namespace DuiLib
