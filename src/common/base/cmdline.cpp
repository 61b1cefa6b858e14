/*
 * Reads long options from a command line into typed values. Each declaration puts a default into
 * declared_, and the alternative that default holds chooses how parse converts the text. parse
 * keeps in present_ only the values that convert whole, and get falls back to declared_ when a
 * name is absent. So a name must be declared (through add) before parse and get.
 */
#include "base/cmdline.h"

#include <windows.h>
#include <shellapi.h>

#include <limits>

#include "base/scoped_handle.h"
#include "base/system_helpers.h"

namespace cmdline {

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Plain decimal, optional sign, nothing else (no blanks, no base prefixes).
bool ParseDecimal(const std::wstring& text, bool allow_minus, bool& negative, uint64_t& magnitude) {
  size_t i = 0;
  negative = false;
  if (i < text.size() && (text[i] == L'+' || (allow_minus && text[i] == L'-'))) {
    negative = text[i] == L'-';
    ++i;
  }
  // An empty text or a lone sign is no number.
  if (i == text.size()) return false;
  magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - L'0');
    // Refuses before the multiply can wrap: for the text "18446744073709551616", magnitude is
    // 1844674407370955161 when the digit 6 arrives, which is above (max - 6) / 10, so it fails.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  return true;
}

}  // namespace

void parser::Declare(const std::string& name, Value default_value) { declared_[name] = std::move(default_value); }

bool parser::Convert(const Value& default_value, const std::wstring& text, Value& out) const {
  bool negative = false;
  uint64_t magnitude = 0;
  if (std::holds_alternative<std::wstring>(default_value)) {
    out = text;
    return true;
  }
  if (std::holds_alternative<uint64_t>(default_value)) {
    if (!ParseDecimal(text, false, negative, magnitude)) return false;
    out = magnitude;
    return true;
  }
  if (!ParseDecimal(text, true, negative, magnitude)) return false;
  // A minus may reach 2^31, so "-2147483648" converts while "2147483648" does not; negating
  // through int64 keeps that one case from overflowing.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (magnitude > limit) return false;
  out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return true;
}

bool parser::parse(const std::vector<std::wstring>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (argument.size() < 3 || argument.compare(0, 2, L"--") != 0) continue;
    const size_t equals = argument.find(L'=');
    // The name runs from after "--" to the first '=', so "--size=5=6" gives the name "size" and
    // the text "5=6".
    const std::string name = WideToUtf8(argument.substr(2, equals == std::wstring::npos ? std::wstring::npos : equals - 2));
    std::wstring text;
    if (equals != std::wstring::npos) {
      text = argument.substr(equals + 1);
    } else {
      // The next argument is the value unless it is itself an option.
      if (i + 1 >= arguments.size() || arguments[i + 1].compare(0, 2, L"--") == 0) continue;
      // The value is consumed even when the name turns out to be undeclared, since the lookup
      // comes after.
      text = arguments[++i];
    }
    auto declared = declared_.find(name);
    if (declared == declared_.end()) continue;
    Value value;
    // A failed conversion leaves an earlier value of the name in place.
    if (Convert(declared->second, text, value)) present_[name] = std::move(value);
  }
  return true;
}

std::vector<std::wstring> ProcessArguments() {
  std::vector<std::wstring> arguments;
  int count = 0;
  LPWSTR* list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  const base::ScopedLocalMemory owned(list);
  if (!list) return arguments;
  for (int i = 0; i < count; ++i) arguments.emplace_back(list[i]);
  return arguments;
}

}  // namespace cmdline
