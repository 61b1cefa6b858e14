// Component names and archive entry names refuse the same device names: the two rules live
// in different layers (the archive kit knows nothing of components), so one table holds both.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/system_helpers.h"
#include "bit7z/detail/entry_path.h"
#include "data/component_name.h"

namespace {

TEST(DeviceName, ComponentNamesAndArchiveEntriesAgree) {
  const struct {
    const char* name;  // UTF-8
    bool device;
  } cases[] = {
      {"CON", true},         {"con", true},          {"Prn.txt", true},     {"aux.tar.gz", true},
      {"NUL .log", true},    {"conin$", true},       {"CONOUT$.x", true},   {"COM0", true},
      {"com9.log", true},    {"LPT1", true},         {"lpt5.txt", true},    {"COM\xC2\xB9", true},
      {"lpt\xC2\xB2.txt", true}, {"Com\xC2\xB3", true},
      {"COM10", false},      {"COMX", false},        {"CO", false},         {"CONSOLE", false},
      {"CON1", false},       {"NULL", false},        {"x.CON", false},      {"COM\xC2\xB9" "0", false},
      {"LPT\xC2\xB4", false}, {"COM\xC2\xBD", false}, {"AUX_", false},       {"engine", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data::IsSafeComponentName(c.name), !c.device);
    std::vector<std::wstring> parts;
    const std::optional<std::string> refused = bit7z::detail::CheckEntryPath(Utf8ToWide(c.name), &parts);
    EXPECT_EQ(refused, c.device ? std::optional<std::string>("device name") : std::nullopt);
  }
}

}  // namespace
