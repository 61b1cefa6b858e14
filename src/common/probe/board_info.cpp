/*
 * Reads the main board's manufacturer and product from WMI and joins them with a dash. The
 * manufacturer is queried and cleaned once per process; the product is queried again on every
 * call.
 */
#include "probe/board_info.h"

#include "base/system_helpers.h"

namespace {

void RemoveAll(std::string& text, const std::string& what) {
  // Searching resumes where the match was cut rather than after it, so a match that starts right
  // at that point after the erase is removed too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::string CleanManufacturerText(std::string text) {
  // Line breaks and blanks go first, so text such as "Manufacturer\nBig Board\n" ends as
  // "BigBoard".
  RemoveAll(text, "\n");
  RemoveAll(text, " ");
  RemoveAll(text, "Manufacturer");
  return text;
}

std::string ReadBoardManufacturer(WmiSource& wmi) {
  const auto rows = wmi.Query(L"SELECT Manufacturer FROM Win32_BaseBoard", L"Manufacturer", true);
  if (!rows || rows->empty() || !rows->front()) return std::string();
  return CleanManufacturerText(WideToUtf8(*rows->front()));
}

std::string ComposeBoardInfo(WmiSource& wmi, const std::string& manufacturer) {
  const auto rows = wmi.Query(L"SELECT * FROM Win32_BaseBoard", L"Product", false);
  // A failed query gives the manufacturer alone, with no dash.
  if (!rows) return manufacturer;
  std::string product;
  // The last row with a value sets the product; if no row has one, the result ends in a bare dash.
  for (const auto& row : *rows) {
    if (row) product = WideToUtf8(*row);
  }
  return manufacturer + "-" + product;
}

std::string GetBaseBoardInfo() {
  static const std::string manufacturer = ReadBoardManufacturer(RealWmi());
  return ComposeBoardInfo(RealWmi(), manufacturer);
}
