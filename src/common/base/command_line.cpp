#include "base/command_line.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/system_helpers.h"
#include "base/text_helpers.h"

// The escaped characters are ASCII, so escaping after the conversion gives the same text.
std::wstring QuoteArgument(const std::string& value) { return QuoteArgument(Utf8ToWide(value)); }

std::wstring QuoteArgument(const std::wstring& value) {
  if (value.empty()) return L"\"\" ";
  const std::wstring escaped = ReplaceAll(ReplaceAll(value, L"\\", L"\\\\"), L"\"", L"\\\"");
  return fmt::format(L"\"{}\" ", escaped);
}

std::wstring BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::wstring line;
  for (const auto& [name, value] : options) {
    line += fmt::format(L"--{} ", Utf8ToWide(name));
    line += QuoteArgument(value);
  }
  return line;
}

std::wstring BuildCommandLine(const std::map<std::wstring, std::wstring>& options) {
  std::wstring line;
  for (const auto& [name, value] : options) {
    line += fmt::format(L"--{} ", name);
    line += QuoteArgument(value);
  }
  return line;
}
