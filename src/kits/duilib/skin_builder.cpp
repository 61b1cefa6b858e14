/*
 * Turns a skin's XML text into a control tree plus the window settings kept on the paint manager.
 * Create reads the bytes through the process-wide resource source, capped at kMaxSkinFileSize, and
 * hands them to CreateFromText. CreateFromText parses the text with pugixml and reads size,
 * caption and outline from the Window element. It registers every Font child and builds the tree
 * from the first other element child. Build recurses through element children, picking each
 * control's class by tag name and passing on every attribute converted from UTF-8.
 */
#include "skin_builder.h"

#include <pugixml.hpp>

#include <cwchar>

#include "paint_manager.h"

namespace DuiLib {
namespace {

constexpr size_t kMaxSkinFileSize = 1024 * 1024;
constexpr int kMaxDepth = 32;

// The first call measures the text including its terminator, so n is 1 for an empty string and 0
// when conversion fails; both give an empty string.
std::wstring Wide(const char* utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring out(n - 1, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
  return out;
}

// An unknown tag gives null, and Build then drops that element together with everything beneath
// it.
std::unique_ptr<CControlUI> MakeControl(const std::string& tag) {
  if (tag == "Container") return std::make_unique<CContainerUI>();
  if (tag == "VerticalLayout") return std::make_unique<CVerticalLayoutUI>();
  if (tag == "HorizontalLayout") return std::make_unique<CHorizontalLayoutUI>();
  if (tag == "Control") return std::make_unique<CControlUI>();
  if (tag == "Label") return std::make_unique<CLabelUI>();
  if (tag == "Button") return std::make_unique<CButtonUI>();
  if (tag == "Option") return std::make_unique<COptionUI>();
  if (tag == "Progress") return std::make_unique<CProgressUI>();
  if (tag == "Edit") return std::make_unique<CEditUI>();
  return nullptr;
}

std::unique_ptr<CControlUI> Build(const pugi::xml_node& node, int depth) {
  // The root element is depth 0, so an element more than 32 levels below it is dropped with its
  // subtree, which bounds the recursion.
  if (depth > kMaxDepth) return nullptr;
  auto control = MakeControl(node.name());
  if (!control) return nullptr;
  for (const auto& attribute : node.attributes()) control->SetAttribute(Wide(attribute.name()), Wide(attribute.value()));
  auto* container = dynamic_cast<CContainerUI*>(control.get());
  // Element children of a control that is not a container are built and then discarded; a child
  // that fails to build is skipped while its siblings still are added.
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    auto built = Build(child, depth + 1);
    if (built && container) container->Add(std::move(built));
  }
  return control;
}

}  // namespace

std::unique_ptr<CControlUI> CDialogBuilder::Create(const std::wstring& skin_file, CPaintManagerUI& manager) {
  auto bytes = CPaintManagerUI::LoadResource(skin_file, kMaxSkinFileSize);
  if (!bytes) return nullptr;
  return CreateFromText(std::string(bytes->begin(), bytes->end()), manager);
}

std::unique_ptr<CControlUI> CDialogBuilder::CreateFromText(const std::string& xml, CPaintManagerUI& manager) {
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size())) return nullptr;
  pugi::xml_node window = document.child("Window");
  if (!window) return nullptr;
  int cx = 0, cy = 0;
  // The initial size is set only when both numbers parse; otherwise the manager keeps the size it
  // had.
  if (std::swscanf(Wide(window.attribute("size").value()).c_str(), L"%d,%d", &cx, &cy) == 2)
    manager.SetInitSize(cx, cy);
  manager.SetCaptionHeight(window.attribute("caption").as_int(0));
  WindowFrame frame;
  // swscanf may fill cx before failing on cy ("4" gives cx 4 and returns 1), so anything short of
  // two numbers resets the corner to none.
  if (std::swscanf(Wide(window.attribute("roundcorner").value()).c_str(), L"%ld,%ld", &frame.corner.cx,
                   &frame.corner.cy) != 2)
    frame.corner = SIZE{};
  // Without showshadow="true", the shadow size, position and colour are ignored and the frame has
  // no shadow.
  if (window.attribute("showshadow").as_bool(false)) {
    frame.shadow_size = window.attribute("shadowsize").as_int(0);
    if (std::swscanf(Wide(window.attribute("shadowposition").value()).c_str(), L"%ld,%ld", &frame.shadow_offset.x,
                     &frame.shadow_offset.y) != 2)
      frame.shadow_offset = POINT{};
    // An absent shadowcolor keeps the WindowFrame default.
    if (const auto color = window.attribute("shadowcolor")) frame.shadow_color = ParseColor(Wide(color.value()));
  }
  manager.SetFrame(frame);
  std::unique_ptr<CControlUI> root;
  for (const auto& child : window.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string(child.name()) == "Font") {
      manager.AddFont(child.attribute("id").as_int(0), Wide(child.attribute("name").as_string("Microsoft YaHei")),
                      child.attribute("size").as_int(12), child.attribute("bold").as_bool(false),
                      child.attribute("default").as_bool(false));
    } else if (!root) {
      // Only the first non-Font element becomes the root and later ones are ignored, while Font
      // elements after it are still registered.
      root = Build(child, 0);
    }
  }
  return root;
}

}  // namespace DuiLib
