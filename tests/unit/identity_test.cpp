// Identity channel and identity library: channel registry, loader and init codes, the two
// init attempts, id caching and the parameter JSON, with the stand-in library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "probe/identity/sdk_channel.h"
#include "probe/identity/vesko_library.h"
#include "probe/identity/vesko_zupp.h"
#include "scratch.h"
#include "base/entry_guard.h"

namespace {

const std::filesystem::path kStub = std::filesystem::path(GetCurrentModuleDir()) / CORVANE_TOOLS_REL / L"vesko.dll";

// Sets the stand-in's behaviour for one test; the record file receives one line per "a1".
class StubEnv {
 public:
  explicit StubEnv(const test::ScratchDir& scratch) : record_(scratch / L"a1.txt") {
    Set("VESKO_STUB_A1", "ok");
    Set("VESKO_STUB_B", "ok");
    Set("VESKO_STUB_ID", "stub-identity");
    ::SetEnvironmentVariableW(L"VESKO_STUB_RECORD", record_.c_str());
  }
  ~StubEnv() {
    for (const char* name : {"VESKO_STUB_A1", "VESKO_STUB_B", "VESKO_STUB_ID", "VESKO_STUB_RECORD"}) {
      ::SetEnvironmentVariableA(name, nullptr);
    }
  }
  void Set(const char* name, const char* value) { ::SetEnvironmentVariableA(name, value); }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path record_;
};

std::wstring FolderWithStub(const test::ScratchDir& scratch, const wchar_t* name) {
  const auto folder = scratch / name;
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(kStub, folder / L"vesko.dll");
  return folder.wstring();
}

TEST(SdkChannel, RegistryKeysAndProcessChannel) {
  const auto own = sdk_channel::ZuppChannelInterface::createInterfaceFromId("Pelkrow");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->channelInfo().is_own, 1);
  EXPECT_EQ(own->channelName(), "Pelkrow");
  const auto other = sdk_channel::ZuppChannelInterface::createInterfaceFromId("360");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->channelInfo().is_own, 0);
  EXPECT_EQ(other->channelName(), "360");
  EXPECT_FALSE(sdk_channel::ZuppChannelInterface::createInterfaceFromId("pelkrow"));
  EXPECT_FALSE(sdk_channel::ZuppChannelInterface::createInterfaceFromId(""));
  ASSERT_NE(GetSdkChannel(), nullptr);
  EXPECT_EQ(GetSdkChannel()->channelInfo().is_own, 1);
}

TEST(VeskoLibrary, LoadAndInitCodes) {
  ASSERT_TRUE(std::filesystem::exists(kStub)) << kStub;
  test::ScratchDir scratch(L"vk");
  StubEnv env(scratch);
  const auto junk = scratch / L"junk";
  std::filesystem::create_directories(junk);
  test::WriteFileBytes(junk / L"vesko.dll", "not a library");
  const auto no_exports = scratch / L"plain";
  std::filesystem::create_directories(no_exports);
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  std::filesystem::copy_file(std::filesystem::path(system) / L"version.dll", no_exports / L"vesko.dll");
  const std::wstring good = FolderWithStub(scratch, L"good");
  const std::wstring missing = (scratch / L"missing").wstring();

  struct Case {
    const char* what;
    const wchar_t* folder;
    const char* a1_mode;
    int32_t code;
  };
  const Case cases[] = {
      {"no folder at all", nullptr, "ok", kVeskoNoFolder},
      {"no library file", missing.c_str(), "ok", kVeskoFileMissing},
      {"none beside the executable", L"", "ok", kVeskoFileMissing},
      {"not loadable", junk.c_str(), "ok", kVeskoLoadFailed},
      {"no a1 export", no_exports.c_str(), "ok", kVeskoNoInitExport},
      {"a1 refuses", good.c_str(), "fail", kVeskoInitRefused},
      {"a1 accepts", good.c_str(), "ok", kVeskoOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.Set("VESKO_STUB_A1", c.a1_mode);
    VeskoLibrary library;
    EXPECT_EQ(library.InitVeskoLibrary({{"GUID", "x"}}, 1, c.folder), c.code);
  }

  // A library whose name is a junction or link is not loaded (Wine makes no working links:
  // the entry's facts say "link").
  env.Set("VESKO_STUB_A1", "ok");
  auto linked = base::g_entry_facts.Override([](HANDLE) -> std::optional<base::EntryFacts> {
    return base::EntryFacts{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, 1};
  });
  VeskoLibrary library;
  EXPECT_EQ(library.InitVeskoLibrary({{"GUID", "x"}}, 1, good.c_str()), kVeskoReparsePoint);
}

TEST(VeskoZupp, FirstAttemptCarriesTheDeviceId) {
  test::ScratchDir scratch(L"vk");
  StubEnv env(scratch);
  VeskoLibrary library;
  const std::wstring folder = FolderWithStub(scratch, L"lib");
  vesko_zupp::VeskoZupp zupp(library, folder, (scratch / L"none").wstring(), &GetSdkChannel,
                             [] { return std::string("0123456789abcdef0123456789abcdef"); });
  EXPECT_FALSE(zupp.isZupp());
  EXPECT_EQ(zupp.GetVeskoId(), "stub-identity");
  EXPECT_EQ(zupp.GetZuppId(), "0123456789abcdef0123456789abcdef");
  const auto calls = env.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "1\t{\"GUID\":\"0123456789abcdef0123456789abcdef\"}\tK7RQ2XTB9ZPH4LMC\t0\t\t");
  env.Set("VESKO_STUB_ID", "changed");
  EXPECT_EQ(zupp.GetVeskoId(), "stub-identity") << "cached";
}

TEST(VeskoZupp, SecondAttemptWithoutParameters) {
  test::ScratchDir scratch(L"vk");
  StubEnv env(scratch);
  env.Set("VESKO_STUB_A1", "fail-with-params");
  VeskoLibrary library;
  const std::wstring folder = FolderWithStub(scratch, L"lib");
  vesko_zupp::VeskoZupp zupp(library, folder, (scratch / L"none").wstring(), &GetSdkChannel,
                             [] { return std::string("id"); });
  EXPECT_TRUE(zupp.InitVesko());
  const auto calls = env.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].substr(0, 2), "1\t");
  EXPECT_EQ(calls[1].substr(0, 3), "0\t\t");
}

TEST(VeskoZupp, MissingLibraryOrIdIsRetriedLater) {
  test::ScratchDir scratch(L"vk");
  StubEnv env(scratch);
  VeskoLibrary library;
  const std::wstring folder = (scratch / L"lib").wstring();
  std::filesystem::create_directories(folder);
  vesko_zupp::VeskoZupp zupp(library, folder, folder, &GetSdkChannel, [] { return std::string("id"); });
  EXPECT_EQ(zupp.GetVeskoId(), "");
  EXPECT_EQ(zupp.GetVeskoId(), "");
  std::filesystem::copy_file(kStub, std::filesystem::path(folder) / L"vesko.dll");
  env.Set("VESKO_STUB_B", "fail");
  EXPECT_EQ(zupp.GetVeskoId(), "") << "no id yet";
  env.Set("VESKO_STUB_B", "ok");
  EXPECT_EQ(zupp.GetVeskoId(), "stub-identity");
}

TEST(VeskoZupp, Three60ChannelGivesNoLibraryId) {
  test::ScratchDir scratch(L"vk");
  StubEnv env(scratch);
  VeskoLibrary library;
  const auto channel = sdk_channel::ZuppChannelInterface::createInterfaceFromId("360");
  vesko_zupp::VeskoZupp zupp(library, FolderWithStub(scratch, L"lib"), L"", [&] { return channel.get(); },
                             [] { return std::string("device"); });
  EXPECT_TRUE(zupp.isZupp());
  EXPECT_EQ(zupp.GetVeskoId(), "");
  EXPECT_EQ(zupp.GetZuppId(), "device");
  EXPECT_TRUE(env.Calls().empty());
}

TEST(VeskoParams, JsonEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {std::string("a\x1f" "b"), "a\\u001Fb"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("x\ny\0z", 5), "x\\ny"},
      {std::string("\xe4\xb8\xad", 3), "\xe4\xb8\xad"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeJsonValue(in), out);
  EXPECT_EQ(BuildVeskoParamsJson({{"b", "2"}, {"a", "\"1\""}}), "{\"a\":\"\\\"1\\\"\",\"b\":\"2\"}");
  EXPECT_EQ(BuildVeskoParamsJson({}), "{}");
}

}  // namespace
