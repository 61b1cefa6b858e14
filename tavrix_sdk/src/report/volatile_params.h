#pragma once
// The 40 common parameters whose values can change during a run, as getters the telemetry
// client runs for every event.

#include <windows.h>

#include <functional>
#include <string>

#include "base/seam.h"
#include "probe/cpuid_source.h"
#include "report/common_params.h"

namespace param {

void InitVolatileParams(corvane_report::ParamGetters& getters);
void InitVeskoZuppGuid(corvane_report::ParamGetters& getters);

// The screen's device context calls of the dpi and screen_inch getters.
struct ScreenDcApi {
  std::function<HDC()> get;
  std::function<int(HDC)> release;
  std::function<int(HDC, int index)> caps;
  static ScreenDcApi Platform();
};
base::Seam<ScreenDcApi>& ScreenDcSeam();

std::string DpiText(const std::wstring& stored_dpi);
std::string ScreenInchText();
// AVX 1, AVX2 10, AES 100, MOVBE 1000.
uint32_t SpecialInstructionCode(const CpuidSource& cpuid);
// "" for the default -2 of an absent value, else the signed number.
std::string OptionalStateText(uint64_t stored);

}  // namespace param
