#pragma once
// The main board's manufacturer and product as "<manufacturer>-<product>".

#include <string>

#include "probe/wmi_query.h"

std::string GetBaseBoardInfo();

// The rules on a given WMI source.
std::string ReadBoardManufacturer(WmiSource& wmi);
std::string ComposeBoardInfo(WmiSource& wmi, const std::string& manufacturer);
// Removes line breaks, blanks and the word "Manufacturer".
std::string CleanManufacturerText(std::string text);
