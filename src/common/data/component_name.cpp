#include "data/component_name.h"

#include <array>
#include <string>

namespace data {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Windows opens the device for these names in any folder and with any extension. The archive
// kit holds its own copy of this rule for entry names (it knows nothing of components);
// device_name_test holds both to the same answers.
bool IsDeviceName(std::string_view name) {
  // The device is named by the part before the first dot, trailing spaces ignored.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = Upper(stem);
  static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view fixed : kFixed) {
    if (upper == fixed) return true;
  }
  // COM1-9 and LPT1-9, also with the superscript digits Windows accepts there (in UTF-8).
  if (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) {
    const std::string_view port = std::string_view(upper).substr(3);
    if (port.size() == 1) return port[0] >= '0' && port[0] <= '9';
    return port == "\xC2\xB9" || port == "\xC2\xB2" || port == "\xC2\xB3";
  }
  return false;
}

}  // namespace

bool IsSafeComponentName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|') {
      return false;
    }
  }
  if (name.find("..") != std::string_view::npos) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  return !IsDeviceName(name);
}

}  // namespace data
