#include "bit7z/detail/entry_path.h"

#include <array>

namespace bit7z::detail {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring Upper(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return out;
}

// Windows opens the device for these names in any folder and with any extension.
bool IsDeviceName(std::wstring_view part) {
  std::wstring_view stem = part.substr(0, part.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  const std::wstring upper = Upper(stem);
  static constexpr std::array<std::wstring_view, 6> kFixed = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (std::wstring_view fixed : kFixed) {
    if (upper == fixed) return true;
  }
  // COM1-9 and LPT1-9, also with the superscript digits Windows accepts there.
  if (upper.size() == 4 && (upper.rfind(L"COM", 0) == 0 || upper.rfind(L"LPT", 0) == 0)) {
    const wchar_t d = upper[3];
    return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
  }
  return false;
}

std::optional<std::string> CheckPart(std::wstring_view part) {
  if (part.find_first_not_of(L'.') == std::wstring_view::npos) return "relative component (\".\" or \"..\")";
  for (wchar_t c : part) {
    if (c == L':') return "alternate data stream or drive";
    if (c < 0x20 || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|') {
      return "character not allowed in a file name";
    }
  }
  // Windows drops trailing dots and blanks, so such a name would land on another one.
  if (part.back() == L'.' || part.back() == L' ') return "trailing dot or blank";
  if (IsDeviceName(part)) return "device name";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckEntryPath(std::wstring_view name, std::vector<std::wstring>* parts) {
  parts->clear();
  if (name.empty()) return "empty name";
  if (IsSeparator(name.front())) return "absolute path";
  if (name.size() >= 2 && name[1] == L':') return "drive-qualified path";
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    const std::wstring_view part = name.substr(start, end - start);
    // A doubled or trailing separator adds no component.
    if (!part.empty()) {
      if (auto reason = CheckPart(part)) {
        parts->clear();
        return reason;
      }
      parts->emplace_back(part);
    }
    start = end + 1;
  }
  if (parts->empty()) return "empty name";
  return std::nullopt;
}

}  // namespace bit7z::detail
