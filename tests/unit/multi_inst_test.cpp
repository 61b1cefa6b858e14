// The product environment against the test prefix's registry (redirected per test).
#include "product/multi_inst.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>

#include "base/digest.h"
#include "base/registry.h"
#include "base/special_folders.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "product/folders.h"
#include "registry_redirect.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// The product's root key when no netbar suffix applies.
constexpr wchar_t kKey[] = L"SOFTWARE\\Pelkrow\\Corvane";
// An install path under Program Files, with no versioned Application folder in it.
constexpr wchar_t kExe[] = L"C:\\Program Files\\Pelkrow\\Corvane\\CorvaneInstaller.exe";

// Each test runs as not elevated, so the user hive counts, with its own redirected registry and
// scratch folder.
class Environment : public ::testing::Test {
 protected:
  // The exe path decides the product root from which a netbar key is derived.
  void Init(MultiInst& m, const std::wstring& exe = kExe) { m.InitWithExePath(L"Corvane", exe); }
  // The user's own run, where the user's hive still counts (an elevated run is checked in
  // elevated_user_values_test).
  base::Seam<std::function<bool()>>::ScopedOverride not_elevated_ =
      base::UserRightsSeams::Elevated().Override([] { return false; });
  test::ScopedRegistryRedirect redirect_;
  test::ScratchDir dir_{L"env"};
};

TEST(ComponentKinds, NamesAndFolders) {
  struct Case {
    ComponentKind kind;
    const wchar_t* name;
    const wchar_t* folder;
  };
  // Kinds with no name give empty strings for both name and folder (9, 14, 200, 202, -1). A name
  // and its folder can differ, for example kind 1 uses folder Application and kind 0 uses Data.
  const Case cases[] = {{0, L"Other", L"Data"},     {1, L"Corvane", L"Application"}, {2, L"CorvaneBox", L"CorvaneBox"},
                        {5, L"VxGamer", L"VXGamer"}, {7, L"VaderiRuduvAzeduda", L"ZOVEzevor"},
                        {9, L"", L""},               {12, L"HoxenEngine", L"HoxenEngine"},
                        {13, L"Knowledgebase", L"Knowledgebase"},
                        {14, L"", L""},              {200, L"", L""},  {201, L"AiNirro", L"AiNirro"},
                        {202, L"", L""},             {-1, L"", L""}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetComponentName(c.kind), c.name) << c.kind;
    EXPECT_EQ(GetComponentFolderName(c.kind), c.folder) << c.kind;
  }
}

TEST_F(Environment, KeysWithoutNetbar) {
  // A REG_DWORD "Netbar" is not a number of ours.
  const DWORD one = 1;
  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"Netbar", REG_DWORD, &one, sizeof(one));
  MultiInst m;
  Init(m);
  EXPECT_FALSE(m.IsNetbar());
  EXPECT_EQ(m.GetRegKey(0), kKey);
  EXPECT_EQ(m.GetRegKey(1), std::wstring(kKey) + L"\\Corvane");
  EXPECT_EQ(m.GetRegKey(2), L"SOFTWARE\\CorvaneBox");
  // Kind 9 has an empty name, so its key is the root key plus a trailing backslash.
  EXPECT_EQ(m.GetRegKey(9), std::wstring(kKey) + L"\\");
  EXPECT_EQ(m.GetRegKey(201), std::wstring(kKey) + L"\\AiNirro");
  EXPECT_EQ(m.GetEnvRegKey(), std::wstring(kKey) + L"\\Env");
  EXPECT_EQ(m.GetStoreSettingsRegKey(), std::wstring(kKey) + L"\\Settings\\CorvaneStore");
  const std::wstring app_data = GetSpecialFolderPath(CSIDL_APPDATA);
  EXPECT_EQ(m.GetAppDataSubDir(kAppDataDb, false), app_data + L"\\Pelkrow\\Corvane\\db");
  EXPECT_EQ(m.GetAppDataSubDir(kAppDataSelf, false), app_data + L"\\Pelkrow\\Corvane\\");
  // The parent kind appends ".." as text; the path is not normalised.
  EXPECT_EQ(m.GetAppDataSubDir(kAppDataParent, false), app_data + L"\\Pelkrow\\Corvane\\..");
  EXPECT_EQ(m.GetInstallPath(false), GetSpecialFolderPath(CSIDL_PROGRAM_FILES) + L"\\Pelkrow\\Corvane");
}

TEST_F(Environment, NetbarKeyFollowsTheProductRoot) {
  // A non-zero qword Netbar, here 7, turns the netbar mode on.
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kKey, L"Netbar", 7));
  MultiInst a, b;
  Init(a, L"D:\\Games\\Corvane\\Application\\3.1.2.4\\CorvaneInstaller.exe");
  Init(b, L"\\\\?\\d:\\games\\corvane\\CorvaneInstaller.exe");
  EXPECT_TRUE(a.IsNetbar());
  const std::wstring root = L"d:\\games\\corvane";
  // MD5 over the UTF-16 bytes of the lowercase root: 16 characters give 32 bytes.
  const std::wstring digest =
      Utf8ToWide(GetStringMd5(root.data(), static_cast<uint32_t>(root.size() * sizeof(wchar_t))));
  EXPECT_EQ(a.GetRegKey(0), std::wstring(kKey) + L"_" + digest);
  EXPECT_EQ(b.GetRegKey(0), a.GetRegKey(0));
  EXPECT_EQ(a.GetAppDataSubDir(kAppDataDb, false),
            GetSpecialFolderPath(CSIDL_APPDATA) + L"\\Pelkrow\\Corvane_" + digest + L"\\db");
  // "Netbar" itself is read from the plain key only.
  EXPECT_EQ(a.GetRegKey(2), L"SOFTWARE\\CorvaneBox");
}

TEST_F(Environment, VersionsFallBackToTheUserHive) {
  MultiInst m;
  Init(m);
  EXPECT_EQ(m.GetMainVersion(), L"1.0.0.0");
  RegSetString(HKEY_CURRENT_USER, kKey, L"Version", L"3.0.5.0");
  EXPECT_EQ(m.GetMainVersion(), L"3.0.5.0");
  RegSetString(HKEY_LOCAL_MACHINE, kKey, L"Version", L"1.0.0.0");
  EXPECT_EQ(m.GetMainVersion(), L"3.0.5.0");
  // Present but empty in the machine hive: no main version (no fallback), the kind-0 version
  // falls back.
  RegSetString(HKEY_LOCAL_MACHINE, kKey, L"Version", L"");
  EXPECT_EQ(m.GetMainVersion(), L"1.0.0.0");
  EXPECT_EQ(m.GetRegVersion(0), L"3.0.5.0");
  // Kind 3 reads its version from the Image subkey.
  RegSetString(HKEY_LOCAL_MACHINE, std::wstring(kKey) + L"\\Image", L"Version", L"2.0.0.1");
  EXPECT_EQ(m.GetRegVersion(3), L"2.0.0.1");
  EXPECT_EQ(m.GetComponentVersion(3), L"2.0.0.1");
}

// A version is a folder name the repair and the store hand-off run programs from, and the user
// writes the fallback hive: whatever is not a dotted number is no version, from either hive.
TEST_F(Environment, OnlyDottedNumbersAreVersions) {
  // InstallPath points into scratch so the versioned folder path can be predicted.
  const std::wstring install = (dir_ / L"Pelkrow" / L"Corvane").wstring();
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, kKey, L"InstallPath", install));
  const std::wstring corvane_key = std::wstring(kKey) + L"\\Corvane";
  // Accepted values have two to four dot-separated parts of one to nine ASCII digits. 1.2.3.4.5, a
  // ten-digit part, a single number and any other character are rejected.
  const struct {
    const wchar_t* value;
    bool accepted;
  } cases[] = {
      {L"3.0.91.0", true},
      {L"10.2", true},
      {L"1.2.3", true},
      {L"123456789.0", true},
      {L"..\\..\\Users\\Public\\x", false},
      {L"3.0.5.0\\..\\..\\x", false},
      {L"C:\\Users\\Public", false},
      {L"3.0/../x", false},
      {L"..", false},
      {L"3", false},
      {L"3..0", false},
      {L".3.0", false},
      {L"3.0.", false},
      {L" 3.0", false},
      {L"3.0 ", false},
      {L"-3.0", false},
      {L"1.2.3.4.5", false},
      {L"1234567890.0", false},
      {L"3.0\x0661", false},  // a digit of another script
      {L"3.0:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << WideToUtf8(c.value) << "\"");
    // A rejected value reads as the default 1.0.0.0.
    const std::wstring expected = c.accepted ? c.value : L"1.0.0.0";
    // Every case is tried in each hive alone. All four values are deleted first so that an earlier
    // case or hive cannot leak in.
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"Version");
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"Version");
      ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, corvane_key.c_str(), L"Version");
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, corvane_key.c_str(), L"Version");
      ASSERT_TRUE(RegSetString(hive, kKey, L"Version", c.value));
      ASSERT_TRUE(RegSetString(hive, corvane_key, L"Version", c.value));
      MultiInst m;
      Init(m);
      EXPECT_EQ(m.GetMainVersion(), expected);
      EXPECT_EQ(m.GetRegVersion(1), expected);
      // The versioned folder uses only an accepted version, so a rejected value never becomes part
      // of the path.
      EXPECT_EQ(m.GetComponentVersionDir(1, false), install + L"\\Application\\" + expected);
    }
    MultiInst m;
    Init(m);
    // Skips the 500 ms pause that a successful write takes.
    const auto no_pause = MultiInst::SleepSeam().Override([](std::chrono::milliseconds) {});
    // The setter accepts exactly the strings the readers accept.
    EXPECT_EQ(m.SetMainVersion(WideToUtf8(c.value)), c.accepted);
  }
}

TEST_F(Environment, SetMainVersionWritesBothHives) {
  MultiInst m;
  Init(m);
  int sleeps = 0;
  // One 500 ms pause for each successful write, and none for a rejected one.
  const auto no_pause = MultiInst::SleepSeam().Override([&](std::chrono::milliseconds ms) {
    EXPECT_EQ(ms.count(), 500);
    ++sleeps;
  });
  EXPECT_FALSE(m.SetMainVersion("1.0.0.0"));
  EXPECT_FALSE(m.SetMainVersion(""));
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kKey, L"Version", L"absent"), L"absent");

  EXPECT_TRUE(m.SetMainVersion("3.1.2.4"));
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kKey, L"Version", L""), L"3.1.2.4");
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kKey, L"Version", L""), L"3.1.2.4");
}

TEST_F(Environment, NumbersAndEnvValues) {
  // The shared instance is set up from the product name alone, which here gives the plain root
  // key.
  MultiInst& m = MultiInst::GetInstance();
  m.Init(L"Corvane");
  ASSERT_EQ(m.GetRegKey(0), kKey);

  // 2000 is the answer when no ChannelId is stored.
  EXPECT_EQ(m.GetChannelId(), 2000);
  // Only the low 32 bits are read, as a signed value: 0xFFFFFFFF gives -1 and 0x100000005 gives 5.
  for (const auto& [stored, read] : std::vector<std::pair<uint64_t, int32_t>>{
           {5, 5}, {0x7FFFFFFF, 0x7FFFFFFF}, {0xFFFFFFFF, -1}, {0x100000005ull, 5}}) {
    RegSetQword(HKEY_LOCAL_MACHINE, kKey, L"ChannelId", stored);
    EXPECT_EQ(m.GetChannelId(), read);
  }

  // api_debug_mode: exactly 1 in the user hive, else exactly 1 in the machine hive.
  struct Debug {
    uint64_t user, machine;
    bool on;
  };
  // User 1 wins regardless of the machine value; user 2 with machine 1 is on; the all-ones user
  // value is not 1 and so falls to machine 0.
  for (const auto& d : {Debug{0, 0, false}, Debug{1, 0, true}, Debug{2, 1, true}, Debug{2, 2, false},
                        Debug{0xFFFFFFFFFFFFFFFFull, 0, false}}) {
    RegSetQword(HKEY_CURRENT_USER, kKey, L"api_debug_mode", d.user);
    RegSetQword(HKEY_LOCAL_MACHINE, kKey, L"api_debug_mode", d.machine);
    EXPECT_EQ(m.IsApiDebugMode(), d.on) << d.user << " " << d.machine;
  }

  // -1 is the answer when no ClientType is stored in either hive.
  EXPECT_EQ(GetClientType(), -1);
  EXPECT_TRUE(SetClientType(12));
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kKey, L"ClientType", 0), 12u);
  RegSetQword(HKEY_CURRENT_USER, kKey, L"ClientType", 0xFFFFFFFFFFFFFFFFull);
  // The user hive's all-ones qword reads as -1, so the machine hive's 12 is used. A user value
  // with 5 in its low 32 bits gives 5.
  EXPECT_EQ(GetClientType(), 12);  // -1 in the user hive falls through
  RegSetQword(HKEY_CURRENT_USER, kKey, L"ClientType", 0xABCD00000005ull);
  EXPECT_EQ(GetClientType(), 5);
  // -1 is stored sign-extended as an all-ones qword.
  EXPECT_TRUE(SetClientType(-1));
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kKey, L"ClientType", 0), 0xFFFFFFFFFFFFFFFFull);

  EXPECT_TRUE(m.SetExperimentId("exp-7"));
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kKey, L"ExperimentId", L""), L"exp-7");

  const std::wstring env = std::wstring(kKey) + L"\\Env";
  // Type 1 reads the machine hive. Type 2's machine value DEFAULT_VALUE passes to the user hive's
  // "user-p". Type 3 has an empty machine value and a user DEFAULT_VALUE, which give "". Types 0,
  // 4 and 5 give "" here.
  RegSetString(HKEY_LOCAL_MACHINE, env, L"VWiDioa", L"machine-w");
  RegSetString(HKEY_LOCAL_MACHINE, env, L"VPoDioa", L"DEFAULT_VALUE");
  RegSetString(HKEY_CURRENT_USER, env, L"VPoDioa", L"user-p");
  RegSetString(HKEY_LOCAL_MACHINE, env, L"VMoDioa", L"");
  RegSetString(HKEY_CURRENT_USER, env, L"VMoDioa", L"DEFAULT_VALUE");
  EXPECT_EQ(GetEnvValueByType(1), "machine-w");
  EXPECT_EQ(GetEnvValueByType(2), "user-p");
  EXPECT_EQ(GetEnvValueByType(3), "");
  EXPECT_EQ(GetEnvValueByType(4), "");
  EXPECT_EQ(GetEnvValueByType(0), "");
  EXPECT_EQ(GetEnvValueByType(5), "");
  // MsSdkDownRet is read from the machine hive only, so a value in the user hive alone gives "".
  RegSetString(HKEY_CURRENT_USER, env, L"MsSdkDownRet", L"user only");
  EXPECT_EQ(GetMsSdkDownRet(), "");
  RegSetString(HKEY_LOCAL_MACHINE, env, L"MsSdkDownRet", L"ret=0");
  EXPECT_EQ(GetMsSdkDownRet(), "ret=0");

  EXPECT_EQ(GetAppStoreLaunchTime(), 0u);
  // The launch time is read from the user hive under the kind-1 subkey.
  RegSetQword(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Corvane", L"AppStoreLaunchTime", 1700000000123ull);
  EXPECT_EQ(GetAppStoreLaunchTime(), 1700000000123ull);

  RegSetQword(HKEY_CURRENT_USER, std::wstring(kKey) + L"\\Duration", L"gl_check", 42);
  EXPECT_EQ(DurationValue(L"gl_check").Get(), 42u);
  EXPECT_EQ(DurationValue(L"gl_check").key, std::wstring(kKey) + L"\\Duration");
  EXPECT_EQ(DurationValue(L"missing").Get(), 0u);
  // An empty name gives an empty key.
  EXPECT_EQ(DurationValue(L"").key, L"");
}

TEST_F(Environment, ComponentFoldersInstalledTestAndImageState) {
  const std::wstring install = (dir_ / L"Pelkrow" / L"Corvane").wstring();
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, kKey, L"InstallPath", install));
  MultiInst m;
  Init(m);
  EXPECT_EQ(m.GetInstallPath(false), install);
  // With no version stored, the version folder uses the default 1.0.0.0.
  EXPECT_EQ(m.GetComponentVersionDir(1, false), install + L"\\Application\\1.0.0.0");
  EXPECT_EQ(m.GetComponentDir(2, false), install + L"\\Application\\1.0.0.0\\CorvaneBox");
  // Kind 2 lives inside the version folder, so its version folder and its folder are the same.
  EXPECT_EQ(m.GetComponentVersionDir(2, false), m.GetComponentDir(2, false));
  EXPECT_EQ(m.GetComponentDir(9, false), install + L"\\");
  EXPECT_FALSE(fs::exists(install));
  // Asking these kinds to create their version folder gives "" and creates nothing.
  for (ComponentKind kind : {0, 7, 8, 11, 12, 200}) {
    EXPECT_EQ(m.GetComponentVersionDir(kind, true), L"") << kind;
  }
  EXPECT_FALSE(fs::exists(install));
  EXPECT_FALSE(m.IsInstalled());

  RegSetString(HKEY_LOCAL_MACHINE, std::wstring(kKey) + L"\\Corvane", L"Version", L"3.1.0.0");
  const std::wstring versioned = m.GetComponentVersionDir(1, true);
  EXPECT_EQ(versioned, install + L"\\Application\\3.1.0.0");
  EXPECT_TRUE(fs::is_directory(versioned));
  EXPECT_FALSE(m.IsInstalled());
  test::WriteFileBytes(fs::path(versioned) / L"CorvaneStore.exe", "x");
  // Only the main program file in the version folder marks the product installed; the store
  // program alone does not.
  EXPECT_FALSE(m.IsInstalled());
  test::WriteFileBytes(fs::path(versioned) / L"Corvane.exe", "x");
  EXPECT_TRUE(m.IsInstalled());

  // The box's version comes from its file, read again while the cached one is empty.
  EXPECT_EQ(m.GetComponentVersion(2), L"1.0.0.0");
  fs::create_directories(fs::path(versioned) / L"CorvaneBox");
  test::WriteFileBytes(fs::path(versioned) / L"CorvaneBox" / L"VERSION", "5.0.1.2");
  EXPECT_EQ(m.GetComponentVersion(2), L"5.0.1.2");

  const fs::path image = m.GetComponentDir(3, true);
  // -1 when no image files exist. data.vdi gives 0, adding system.vhd gives 1, and adding data.vhd
  // gives 3.
  EXPECT_EQ(m.GetImageFileState(), -1);
  test::WriteFileBytes(image / L"data.vdi", "");
  EXPECT_EQ(m.GetImageFileState(), 0);
  test::WriteFileBytes(image / L"system.vhd", "");
  EXPECT_EQ(m.GetImageFileState(), 1);
  test::WriteFileBytes(image / L"data.vhd", "");
  EXPECT_EQ(m.GetImageFileState(), 3);

  // SetInstallPath changes the cache and the registry.
  const std::wstring other = (dir_ / L"elsewhere").wstring();
  // SetInstallPath creates the folder and writes InstallPath to the machine hive.
  EXPECT_TRUE(m.SetInstallPath(other));
  EXPECT_EQ(m.GetInstallPath(true), other);
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kKey, L"InstallPath", L""), other);
}

TEST_F(Environment, DataRootAndAppDataFolders) {
  MultiInst m;
  Init(m);
  // With no registry value, the data root is a fixed folder on C:.
  EXPECT_EQ(m.GetDataPath(false), L"C:\\CorvaneData");
  EXPECT_EQ(m.GetAppDir(), L"C:\\CorvaneData\\app");
  const std::wstring data = (dir_ / L"CorvaneData").wstring();
  RegSetString(HKEY_LOCAL_MACHINE, kKey, L"CorvaneData", data);
  // Reading with true creates the folder. The app folder is only a path, so it is not created.
  EXPECT_EQ(m.GetDataPath(true), data);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(m.GetAppDir(), data + L"\\app");
  EXPECT_FALSE(fs::exists(m.GetAppDir()));
}

}  // namespace
