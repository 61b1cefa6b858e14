#pragma once
// Command lines of long options for the programs this one starts: "--name "value" " per
// option. Values are quoted the way those programs' option parser expects: every backslash
// doubled, then every double quote escaped with a backslash.

#include <map>
#include <string>

std::wstring QuoteArgument(const std::string& value);
std::wstring QuoteArgument(const std::wstring& value);
std::wstring BuildCommandLine(const std::map<std::string, std::string>& options);
std::wstring BuildCommandLine(const std::map<std::wstring, std::wstring>& options);
