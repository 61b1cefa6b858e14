#pragma once
// Command lines of long options for the programs this one starts: "--name "value" " per
// option. Values are quoted so that CommandLineToArgvW, which those programs' option parser
// uses, gives each value back unchanged.

#include <map>
#include <string>

std::wstring QuoteArgument(const std::string& value);
std::wstring QuoteArgument(const std::wstring& value);
std::wstring BuildCommandLine(const std::map<std::string, std::string>& options);
std::wstring BuildCommandLine(const std::map<std::wstring, std::wstring>& options);
