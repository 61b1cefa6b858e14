/*
 * Reads graphics facts stored in the registry under the product's environment key, in two groups:
 * OpenGL details under one subkey, and driver and second-card details under the dxdiag subkey. The
 * constructor loads both groups, so the detector that Instance returns has its fields filled once
 * per process. Each value is looked up in HKEY_CURRENT_USER first, and in HKEY_LOCAL_MACHINE when
 * the user value is empty or zero.
 */
#include "probe/graphics_info.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

#include "base/registry.h"
#include "base/system_helpers.h"
#include "product/multi_inst.h"

GraphicInfoDetector& GraphicInfoDetector::Instance() {
  static GraphicInfoDetector detector(MultiInst::GetInstance().GetEnvRegKey());
  return detector;
}

GraphicInfoDetector::GraphicInfoDetector(std::wstring env_key) : env_key_(std::move(env_key)) {
  LoadOpengl();
  LoadSecondCard();
}

std::wstring GraphicInfoDetector::Key(bool dxdiag) const {
  return env_key_ + L"\\GraphicInfo\\" + (dxdiag ? L"dxdiag.exe" : L"CorvaneAssistant.exe");
}

std::string GraphicInfoDetector::ReadGraphicInfoString(const std::wstring& name, bool dxdiag) const {
  // An empty user value falls back to the machine value, so a user entry cannot blank out a
  // machine one.
  const std::string user = WideToUtf8(RegGetString(HKEY_CURRENT_USER, Key(dxdiag), name, L""));
  if (!user.empty()) return user;
  return WideToUtf8(RegGetString(HKEY_LOCAL_MACHINE, Key(dxdiag), name, L""));
}

int64_t GraphicInfoDetector::ReadGraphicInfoQword(const std::wstring& name, bool dxdiag) const {
  const uint64_t user = RegGetQword(HKEY_CURRENT_USER, Key(dxdiag), name, 0);
  // A zero user value counts as absent, so a machine value is used in its place.
  if (user != 0) return static_cast<int64_t>(user);
  return static_cast<int64_t>(RegGetQword(HKEY_LOCAL_MACHINE, Key(dxdiag), name, 0));
}

void GraphicInfoDetector::LoadOpengl() {
  std::lock_guard<std::mutex> lock(load_mutex);
  opengl_vendor = ReadGraphicInfoString(L"OpenglVendor", false);
  opengl_renderer = ReadGraphicInfoString(L"OpenglRenderer", false);
  opengl_version = ReadGraphicInfoString(L"OpenglVersion", false);
  opengl_major = static_cast<int32_t>(ReadGraphicInfoQword(L"OpenglMajorVersion", false));
  opengl_minor = static_cast<int32_t>(ReadGraphicInfoQword(L"OpenglMinorVersion", false));
  vendor_name = GetGraphicVendorName(opengl_vendor, opengl_renderer);
  // valid needs every string read and both version parts nonzero. vendor_name is never empty,
  // because GetGraphicVendorName returns at least "UNKNOWN". A missing OpenglVersion replaces the
  // "0.0.0" default with an empty string, which makes valid false.
  valid = !opengl_vendor.empty() && !opengl_renderer.empty() && !opengl_version.empty() && !vendor_name.empty() &&
          opengl_major != 0 && opengl_minor != 0;
}

void GraphicInfoDetector::LoadSecondCard() {
  std::lock_guard<std::mutex> lock(load_mutex);
  opengl_driver_version = ReadGraphicInfoString(L"OpenglDriverVersion", true);
  opengl_driver_publish_date = ReadGraphicInfoString(L"OpenglDriverPublishDate", true);
  second_vendor = ReadGraphicInfoString(L"SecondGCVendor", true);
  second_renderer = ReadGraphicInfoString(L"SecondGCRenderer", true);
  second_driver_version = ReadGraphicInfoString(L"SecondGCDriverVersion", true);
  second_driver_publish_date = ReadGraphicInfoString(L"SecondGCDriverPublishDate", true);
  graphic_card_count = static_cast<uint64_t>(ReadGraphicInfoQword(L"GraphicCardCount", true));
  // A missing or zero count is reported as one card.
  if (graphic_card_count == 0) graphic_card_count = 1;
}

void GraphicInfoDetector::FetchOpenglInfo() {
  {
    std::lock_guard<std::mutex> lock(load_mutex);
    ready = true;
  }
  // ready is set under the lock, and waiters are woken after the lock is released.
  ready_condition.notify_all();
}

std::string GetGraphicVendorName(const std::string& vendor, const std::string& renderer) {
  const std::string text = vendor + " " + renderer;
  const auto has = [&text](const char* word) { return text.find(word) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  // Matching is case-sensitive and ordered. "ATI Technologies Inc." gives "AMD", and a text naming
  // both NVIDIA and Intel gives "NVIDIA".
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // Only this last check ignores case, so "MICROSOFT" and "Microsoft" both match.
  if (lower.find("microsoft") != std::string::npos) return "Microsoft";
  return "UNKNOWN";
}
