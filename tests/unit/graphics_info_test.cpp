// Graphics facts read from the environment key (user hive first) and the vendor table.
#include "probe/graphics_info.h"

#include <gtest/gtest.h>

#include "base/registry.h"
#include "registry_redirect.h"

namespace {

// Both tests read this key path, with the GraphicInfo subkeys named after the programs that store
// the values.
const std::wstring kEnv = L"Software\\CorvaneGfxTest\\Env";
const std::wstring kAssistant = kEnv + L"\\GraphicInfo\\CorvaneAssistant.exe";
const std::wstring kDxdiag = kEnv + L"\\GraphicInfo\\dxdiag.exe";

TEST(GraphicVendorName, Table) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* name;
  };
  // The vendor string wins over the renderer ("NVIDIA Corporation" with a Radeon-like renderer
  // gives NVIDIA). The renderer is used only when the vendor is empty. Case counts for some
  // entries: "nvidia corporation"/"geforce" gives UNKNOWN, while a lower-case "microsoft basic
  // render driver" still gives Microsoft.
  const Case cases[] = {
      {"ATI Technologies Inc.", "AMD Radeon(TM) Graphics", "AMD"},
      {"NVIDIA Corporation", "AMD Radeon look-alike", "NVIDIA"},
      {"", "Radeon RX 580", "AMD"},
      {"Intel", "Intel(R) UHD Graphics 630", "Intel"},
      {"Qualcomm", "Adreno", "Qualcomm"},
      {"Microsoft Corporation", "GDI Generic", "Microsoft"},
      {"", "microsoft basic render driver", "Microsoft"},
      {"nvidia corporation", "geforce", "UNKNOWN"},
      {"", "", "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetGraphicVendorName(c.vendor, c.renderer), c.name) << c.vendor << c.renderer;
}

// With no values stored, the detector keeps its defaults: one graphics card, vendor UNKNOWN and
// not valid. ready turns true only once FetchOpenglInfo runs.
TEST(GraphicInfoDetector, NothingStored) {
  test::ScopedRegistryRedirect redirect;
  GraphicInfoDetector detector(kEnv);
  EXPECT_EQ(detector.opengl_version, "");
  EXPECT_EQ(detector.opengl_major, 0);
  EXPECT_EQ(detector.vendor_name, "UNKNOWN");
  EXPECT_EQ(detector.graphic_card_count, 1u);
  EXPECT_FALSE(detector.valid);
  EXPECT_FALSE(detector.ready);
  detector.FetchOpenglInfo();
  EXPECT_TRUE(detector.ready);
}

// Each value is looked up in the user hive first. An empty string or a zero there falls through to
// the machine hive: the renderer "" gives "GeForce GTX 1060", and major 0 gives 4. A value present
// in only one hive, such as minor 6, is taken from that hive.
TEST(GraphicInfoDetector, UserHiveFirstThenMachine) {
  test::ScopedRegistryRedirect redirect;
  RegSetString(HKEY_CURRENT_USER, kAssistant, L"OpenglVendor", L"NVIDIA Corporation");
  RegSetString(HKEY_LOCAL_MACHINE, kAssistant, L"OpenglVendor", L"Intel");
  RegSetString(HKEY_CURRENT_USER, kAssistant, L"OpenglRenderer", L"");
  RegSetString(HKEY_LOCAL_MACHINE, kAssistant, L"OpenglRenderer", L"GeForce GTX 1060");
  RegSetString(HKEY_LOCAL_MACHINE, kAssistant, L"OpenglVersion", L"4.6.0");
  RegSetQword(HKEY_CURRENT_USER, kAssistant, L"OpenglMajorVersion", 0);
  RegSetQword(HKEY_LOCAL_MACHINE, kAssistant, L"OpenglMajorVersion", 4);
  RegSetQword(HKEY_CURRENT_USER, kAssistant, L"OpenglMinorVersion", 6);
  RegSetString(HKEY_CURRENT_USER, kDxdiag, L"SecondGCRenderer", L"Intel(R) UHD Graphics");
  RegSetString(HKEY_LOCAL_MACHINE, kDxdiag, L"OpenglDriverVersion", L"31.0.15.3623");
  RegSetQword(HKEY_LOCAL_MACHINE, kDxdiag, L"GraphicCardCount", 2);

  // These fields are already filled by the constructor, without a FetchOpenglInfo call.
  GraphicInfoDetector detector(kEnv);
  EXPECT_EQ(detector.opengl_vendor, "NVIDIA Corporation");
  EXPECT_EQ(detector.opengl_renderer, "GeForce GTX 1060");
  EXPECT_EQ(detector.opengl_version, "4.6.0");
  EXPECT_EQ(detector.opengl_major, 4);
  EXPECT_EQ(detector.opengl_minor, 6);
  // The vendor name is derived from the chosen user-hive vendor "NVIDIA Corporation", not from the
  // machine hive's "Intel".
  EXPECT_EQ(detector.vendor_name, "NVIDIA");
  EXPECT_TRUE(detector.valid);
  EXPECT_EQ(detector.second_renderer, "Intel(R) UHD Graphics");
  EXPECT_EQ(detector.opengl_driver_version, "31.0.15.3623");
  EXPECT_EQ(detector.graphic_card_count, 2u);
}

}  // namespace
