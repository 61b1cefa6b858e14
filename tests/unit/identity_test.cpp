// Identity channel and identity library: channel registry, loader and init codes, the digest
// that decides which file is loaded, the two init attempts, id caching and the parameter JSON,
// with the stand-in library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/scoped_handle.h"
#include "base/sha256.h"
#include "log/logger.h"
#include "probe/identity/sdk_channel.h"
#include "probe/identity/vesko_library.h"
#include "probe/identity/vesko_zupp.h"
#include "recording_folders.h"
#include "scratch.h"
#include "base/entry_guard.h"
#include "vesko_stub_digest.h"

namespace {

const std::filesystem::path kStub = std::filesystem::path(GetCurrentModuleDir()) / CORVANE_TOOLS_REL / L"vesko.dll";
// What a test build expects of the identity library: the stand-in's own digest.
const std::string kStubSha256 = CORVANE_VESKO_STUB_SHA256;

std::string Sha256Of(const std::filesystem::path& path) {
  const base::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD error = 0;
  return base::HandleSha256(file.get(), error);
}

// Sets the stand-in's behaviour for one test; the record file receives one line per "a1". An
// elevated run's copy of the library goes to the scratch's program data, not the machine's.
class StubEnv {
 public:
  explicit StubEnv(const test::ScratchDir& scratch) : record_(scratch / L"a1.txt") {
    folders_.program_data = (scratch / L"ProgramData").wstring();
    std::filesystem::create_directories(folders_.program_data);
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

  test::RecordingFolders& folders() { return folders_; }

 private:
  std::filesystem::path record_;
  test::RecordingFolders folders_;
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

  // The files below are trusted by their own digests, so each case reaches its own step.
  struct Case {
    const char* what;
    const wchar_t* folder;
    std::string expected_sha256;
    const char* a1_mode;
    int32_t code;
  };
  const Case cases[] = {
      {"no folder at all", nullptr, kStubSha256, "ok", kVeskoNoFolder},
      {"no library file", missing.c_str(), kStubSha256, "ok", kVeskoFileMissing},
      {"none beside the executable", L"", kStubSha256, "ok", kVeskoFileMissing},
      {"not loadable", junk.c_str(), Sha256Of(junk / L"vesko.dll"), "ok", kVeskoLoadFailed},
      {"no a1 export", no_exports.c_str(), Sha256Of(no_exports / L"vesko.dll"), "ok", kVeskoNoInitExport},
      {"a1 refuses", good.c_str(), kStubSha256, "fail", kVeskoInitRefused},
      {"a1 accepts", good.c_str(), kStubSha256, "ok", kVeskoOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.expected_sha256.size(), 64u);
    env.Set("VESKO_STUB_A1", c.a1_mode);
    VeskoLibrary library(c.expected_sha256);
    EXPECT_EQ(library.InitVeskoLibrary({{"GUID", "x"}}, 1, c.folder), c.code);
  }

  // A library whose name is a junction or link is not loaded (Wine makes no working links:
  // the entry's facts say "link").
  env.Set("VESKO_STUB_A1", "ok");
  auto linked = base::g_entry_facts.Override([](HANDLE) -> std::optional<base::EntryFacts> {
    return base::EntryFacts{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, 1};
  });
  VeskoLibrary library(kStubSha256);
  EXPECT_EQ(library.InitVeskoLibrary({{"GUID", "x"}}, 1, good.c_str()), kVeskoReparsePoint);
}

// Only the expected file is loaded: a copy of the stand-in with one byte changed (still a
// loadable library) or any file at all when no digest is set is "loading fails", and the log
// says why. The only test of this program that starts the process's logger, so it also reads
// the channel's isZupp line, which names the function it was written in.
TEST(VeskoLibrary, OnlyTheExpectedFileIsLoaded) {
  test::ScratchDir scratch(L"vk");
  StubEnv env(scratch);
  const std::wstring good = FolderWithStub(scratch, L"good");
  const std::wstring changed = FolderWithStub(scratch, L"changed");
  std::string bytes = test::ReadFileBytes(std::filesystem::path(changed) / L"vesko.dll");
  ASSERT_GT(bytes.size(), 0x60u);
  bytes[0x58] ^= 0x20;  // in the DOS stub's message: the copy still loads as a library
  test::WriteFileBytes(std::filesystem::path(changed) / L"vesko.dll", bytes);
  const std::string changed_sha256 = Sha256Of(std::filesystem::path(changed) / L"vesko.dll");
  ASSERT_NE(changed_sha256, kStubSha256);

  {
    test::ScopedTempEnv temp(scratch.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  struct Case {
    const char* what;
    const std::wstring& folder;
    std::string expected_sha256;
    int32_t code;
  };
  std::string upper = kStubSha256;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  const Case cases[] = {
      {"the stand-in", good, kStubSha256, kVeskoOk},
      {"the stand-in, digest in upper case", good, upper, kVeskoOk},
      {"one byte changed", changed, kStubSha256, kVeskoLoadFailed},
      {"no digest set", good, "", kVeskoLoadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VeskoLibrary library(c.expected_sha256);
    EXPECT_EQ(library.InitVeskoLibrary({{"GUID", "x"}}, 1, c.folder.c_str()), c.code);
  }
  VeskoLibrary unused(kStubSha256);
  vesko_zupp::VeskoZupp zupp(unused, L"", L"", &GetSdkChannel, [] { return std::string("id"); });
  EXPECT_FALSE(zupp.isZupp());
  EXPECT_FALSE(zupp.isZupp());
  Logger::GetInstance().Uninit();

  const std::string log = test::ReadFileBytes(scratch / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  EXPECT_NE(log.find("its SHA-256 " + changed_sha256 + " is not the maker's " + kStubSha256), std::string::npos) << log;
  EXPECT_NE(log.find("this build trusts no identity library"), std::string::npos) << log;
  const std::string zupp_line = "[isZupp]: [" + std::to_string(::GetCurrentThreadId()) + "]process \"";
  EXPECT_NE(log.find(zupp_line), std::string::npos) << log;
  EXPECT_EQ(log.find("isZupp: false, sdk_channel: 1\n"), log.rfind("isZupp: false, sdk_channel: 1\n")) << "once";
  EXPECT_EQ(env.Calls().size(), 2u) << "a1 ran for the two accepted cases only";
}

// Elevated, what is checked and loaded is a copy made through the held file into a folder made
// afresh for administrators only, in the private folders' parent: the program's folder is
// usually the user's, and a user's writable mapping of the file outlives every handle (Windows 7
// lets it write past a share-deny-write open). Without rights the file is loaded where it lies;
// elevated, no copy means no load.
TEST(VeskoLibrary, ElevatedLoadsACopyInAnAdministratorsFolder) {
  test::ScratchDir scratch(L"vk");
  StubEnv env(scratch);
  const std::wstring good = FolderWithStub(scratch, L"good");
  const std::wstring program_data = env.folders().program_data;
  const std::filesystem::path parent = std::filesystem::path(program_data) / L"Pelkrow" / L"Corvane";
  const struct {
    const char* what;
    bool elevated;
    bool program_data;
    uint64_t max_bytes;
    int32_t code;
  } cases[] = {
      {"elevated", true, true, std::filesystem::file_size(kStub), kVeskoOk},
      {"not elevated", false, true, VeskoLibrary::kMaxCopyBytes, kVeskoOk},
      {"elevated, no folder for the copy", true, false, VeskoLibrary::kMaxCopyBytes, kVeskoLoadFailed},
      // A file longer than the bound (a sparse one claims any length) is not copied past it.
      {"elevated, longer than the bound", true, true, std::filesystem::file_size(kStub) - 1, kVeskoLoadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.folders().elevated = c.elevated;
    env.folders().program_data = c.program_data ? program_data : std::wstring();
    env.folders().made.clear();
    auto copies = [&] {
      size_t count = 0;
      if (std::filesystem::exists(parent)) {
        for (const auto& entry : std::filesystem::directory_iterator(parent)) {
          count += entry.path().filename().wstring().rfind(L"vesko.", 0) == 0 ? 1 : 0;
        }
      }
      return count;
    };
    const size_t copies_before = copies();
    VeskoLibrary library(kStubSha256, c.max_bytes);
    int32_t code = -1;
    const HMODULE module = library.LoadVeskoDll(good.c_str(), code);
    EXPECT_EQ(code, c.code);
    if (!module) {
      EXPECT_EQ(copies(), copies_before) << "a copy that is not loaded goes";
      continue;
    }
    wchar_t name[1024] = {};
    ASSERT_GT(::GetModuleFileNameW(module, name, 1024), 0u);
    const std::filesystem::path loaded(name);
    if (!c.elevated) {
      EXPECT_EQ(loaded, std::filesystem::path(good) / L"vesko.dll");
      continue;
    }
    EXPECT_EQ(loaded.parent_path().parent_path(), parent);
    EXPECT_EQ(loaded.parent_path().filename().wstring().rfind(L"vesko.", 0), 0u) << loaded;
    EXPECT_EQ(env.folders().MadeWith(loaded.parent_path().wstring()), test::kAdminOnly);
    EXPECT_EQ(test::ReadFileBytes(loaded), test::ReadFileBytes(kStub));
  }
}

TEST(VeskoZupp, FirstAttemptCarriesTheDeviceId) {
  test::ScratchDir scratch(L"vk");
  StubEnv env(scratch);
  VeskoLibrary library(kStubSha256);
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
  VeskoLibrary library(kStubSha256);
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
  VeskoLibrary library(kStubSha256);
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
  VeskoLibrary library(kStubSha256);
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
