#include "base/command_line.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/system_helpers.h"

// The escaped characters are ASCII, so escaping after the conversion gives the same text.
std::wstring QuoteArgument(const std::string& value) { return QuoteArgument(Utf8ToWide(value)); }

std::wstring QuoteArgument(const std::wstring& value) {
  // The rules CommandLineToArgvW reads: backslashes are literal unless a double quote follows
  // them; then each one is doubled, and one more escapes the quote. Backslashes before the
  // closing quote are doubled too, or they would escape it.
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : value) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L"\" ";
  return quoted;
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
