/*
 * Maps a component type to the name the window shows by index into a fixed table; no type reads as
 * 1, an out-of-range type gives an empty name.
 */
#include "wrapper/component_names.h"

#include <array>

std::wstring ComponentDisplayName(std::optional<int32_t> type) {
  static const std::array<const wchar_t*, 15> kNames = {
      L"Other", L"Pavoro组件", L"虚拟化组件", L"Android子系统", L"Mokapi小程序组件", L"云游戏组件", L"Wubbo小程序组件",
      L"", L"", L"", L"", L"", L"Hoxen引擎", L"AI知识库", L"AiNirro"};
  const int32_t index = type.value_or(1);
  if (index < 0 || index >= static_cast<int32_t>(kNames.size())) return std::wstring();
  return kNames[index];
}
