// The real probes on the machine Wine presents: each answers without failing, the board query
// works from a thread that already has a COM apartment, the prefix has no drive for the
// host's root, and a second process of the program gets the same device id.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/process.h"
#include "helper_process.h"
#include "probe/board_info.h"
#include "probe/cpu_facts.h"
#include "probe/drives.h"
#include "probe/suitable_disk.h"
#include "report/utils/device_id.h"
#include "scratch.h"

namespace {

TEST(RealProbes, AnswerWithoutFailing) {
  const HardwareSummary& summary = GetHardwareSummary();
  EXPECT_GT(summary.logical_processors, 0);
  EXPECT_GT(summary.memory_gib, 0);
  EXPECT_EQ(summary.architecture, "x64");
  EXPECT_EQ(summary.native_architecture, "x64");
  EXPECT_TRUE(std::regex_match(summary.os_version, std::regex(R"(\d+\.\d+\.\d+)"))) << summary.os_version;
  EXPECT_NE(summary.vendor_name, "Unknown");
  const int32_t vt = IsVtSupported();
  EXPECT_TRUE(vt == -1 || vt == 0 || vt == 1);
  const int32_t enabled = IsVtEnabled();
  EXPECT_TRUE(enabled == -1 || enabled == 0 || enabled == 1);
  EXPECT_TRUE(IsHyperVRunning() == 0 || IsHyperVRunning() == 1);

  const auto drives = ListFixedDrives(1);
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives[0].Root, L"C:/");
  EXPECT_TRUE(drives[0].System);
  EXPECT_GT(drives[0].Free, 0u);
  const auto largest = FindLargestFreeFixedDrive();
  EXPECT_GT(largest.first, 0u) << "drive C of the prefix is writable";
  const SuitableDisk pick = ListPhysicalDisks();
  EXPECT_GE(pick.strategy, 0);
  const std::string id = ComputeDeviceId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
}

TEST(RealProbes, NoDriveShowsTheHostRoot) {
  EXPECT_EQ(::GetLogicalDrives() & (1u << 25), 0u) << "drive z: must stay removed in test prefixes";
}

std::string BoardInfoOnThread(DWORD apartment) {
  std::string info;
  std::thread([&] {
    const HRESULT hr = apartment ? ::CoInitializeEx(nullptr, apartment) : S_FALSE;
    info = GetBaseBoardInfo();
    if (apartment && SUCCEEDED(hr)) ::CoUninitialize();
  }).join();
  return info;
}

TEST(RealProbes, BoardProductReadInAnyApartment) {
  // The dash appears only when the product query ran; a thread already in a
  // single-threaded apartment used to lose it.
  for (DWORD apartment : {DWORD{COINIT_APARTMENTTHREADED}, DWORD{COINIT_MULTITHREADED}, DWORD{0}}) {
    SCOPED_TRACE(apartment);
    EXPECT_NE(BoardInfoOnThread(apartment).find('-'), std::string::npos);
  }
}

// Runs only as the second process of DeviceId.SecondProcessGetsTheSameId.
TEST(DeviceIdChild, RecordCellAndId) {
  wchar_t out[MAX_PATH] = {};
  if (!::GetEnvironmentVariableW(L"CORVANE_DEVICE_ID_OUT", out, MAX_PATH)) GTEST_SKIP() << "second-process part";
  const LONG state = VLMacID::SharedCell().state;
  test::WriteFileBytes(out, std::to_string(state) + " " + ComputeDeviceId());
}

TEST(DeviceId, SecondProcessGetsTheSameId) {
  const std::string id = ComputeDeviceId();
  ASSERT_EQ(VLMacID::SharedCell().state, VLMacID::kCellReady);
  test::ScratchDir scratch(L"id");
  const std::wstring out = (scratch / L"child.txt").wstring();
  ::SetEnvironmentVariableW(L"CORVANE_DEVICE_ID_OUT", out.c_str());
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  HANDLE child = test::StartHelper(exe, L"--gtest_filter=DeviceIdChild.*");
  ::SetEnvironmentVariableW(L"CORVANE_DEVICE_ID_OUT", nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(test::WaitAndClose(child), 0u);
  // The child found the cell ready before it asked: the id came from the shared cell.
  EXPECT_EQ(test::ReadFileBytes(out), "1 " + id);
}

}  // namespace
