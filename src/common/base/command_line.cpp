#include "base/command_line.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/system_helpers.h"
#include "base/text_helpers.h"

std::wstring QuoteArgument(const std::string& value) {
  if (value.empty()) return L"\"\" ";
  const std::string escaped = ReplaceAll(ReplaceAll(value, "\\", "\\\\"), "\"", "\\\"");
  return Utf8ToWide(fmt::format("\"{}\" ", escaped));
}

std::wstring QuoteArgument(const std::wstring& value) {
  if (value.empty()) return L"\"\" ";
  const std::wstring escaped = ReplaceAll(ReplaceAll(value, L"\\", L"\\\\"), L"\"", L"\\\"");
  return fmt::format(L"\"{}\" ", escaped);
}

std::wstring BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::wstring line;
  for (const auto& [name, value] : options) {
    line += Utf8ToWide(fmt::format("--{} ", name));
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
