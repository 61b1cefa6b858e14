// The install stage end to end: archives packed by the archive layer, the stand-in Setup.exe,
// the archive library from this program's own resource, and the registry it leaves.
#include "impl/install_stage.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "archive_fixtures.h"
#include "file_security.h"
#include "recording_folders.h"
#include "held_file.h"
#include "base/admin_folder.h"
#include "base/digest.h"
#include "base/no_follow_tree.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/registry_snapshot.h"
#include "base/user_rights.h"
#include "bit7z/bit7z.h"
#include "helper_process.h"
#include "engine_test_support.h"
#include "impl/install.h"
#include "impl/install_stage_host.h"
#include "impl/unzip_tool.h"
#include "integration/shell_link.h"
#include "integration_fixture.h"
#include "log/logger.h"
#include "report_capture.h"
#include "thread_rights.h"

namespace fs = std::filesystem;

namespace {

class FakeHost : public InstallStageHost {
 public:
  bool RequestCompInfo() override { return request_ok; }
  const std::vector<data::Component>& StageComponents() const override { return components; }
  void NotifyInstalling(size_t index, ComponentType type) override { notified.emplace_back(index, type); }
  bool IsComponentUsable(const data::Component& component) const override { return !unusable.count(component.name); }
  bool ComponentsFromOemTable() const override { return from_oem; }
  void DeleteOemEntry() override { ++oem_deletes; }

  bool request_ok = true;
  std::vector<data::Component> components;
  std::vector<std::pair<size_t, ComponentType>> notified;
  std::set<std::string> unusable;
  bool from_oem = false;
  int oem_deletes = 0;
};

// Whether `held` is open on the file at `path` (the same volume and file index).
bool SameFile(HANDLE held, const fs::path& path) {
  const base::ScopedHandle other(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return other && ::GetFileInformationByHandle(held, &a) && ::GetFileInformationByHandle(other.get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

class InstallStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.install_dir = (env_.scratch() / L"Program Files" / L"Pelkrow" / L"Corvane").wstring();
    settings_.data_dir = (env_.scratch() / L"CorvaneData").wstring();
    settings_.component_dir = settings_.data_dir + L"\\Component";
    settings_.seven_zip_path = (env_.scratch() / L"Temp" / L"install-resources" / L"7za.dll").wstring();
    settings_.resource_module = ::GetModuleHandleW(nullptr);
    settings_.main_version = "5.2.0.1";
    settings_.experiment_id = [] { return std::string("exp-42"); };
    fs::create_directories(settings_.component_dir);
  }
  const base::Seam<MultiInst::SleepFn>::ScopedOverride no_version_pause_ =
      MultiInst::SleepSeam().Override([](std::chrono::milliseconds) {});

  // A component archive: the stand-in Setup.exe (recording into records_, exiting with
  // `setup_exit`), the main component's key files unless left out, and one data file.
  data::Component AddComponent(const std::string& name, ComponentType type, int setup_exit = 0,
                               const std::wstring& left_out = L"") {
    const fs::path src = env_.scratch() / L"src" / Utf8ToWide(name);
    fs::create_directories(src);
    fs::copy_file(test::HelperExe(), src / L"Setup.exe", fs::copy_options::overwrite_existing);
    std::ofstream(src / L"Setup.exe.helper") << "--helper-record=" << records_.string() << "\n--helper-exit=" << setup_exit
                                             << "\n";
    test::WriteFileBytes(src / L"payload.txt", name + " payload");
    std::vector<std::wstring> inputs = {(src / L"Setup.exe").wstring(), (src / L"Setup.exe.helper").wstring(),
                                        (src / L"payload.txt").wstring()};
    if (type == ComponentType::kMain) {
      for (const wchar_t* key : {L"CorvaneLauncher.exe", L"Uninstall.exe", L"resources\\icon\\apk.ico"}) {
        if (left_out == key) continue;
        fs::create_directories((src / key).parent_path());
        test::WriteFileBytes(src / key, "MZ");
      }
      inputs.push_back((src / L"CorvaneLauncher.exe").wstring());
      inputs.push_back((src / L"Uninstall.exe").wstring());
      inputs.push_back((src / L"resources").wstring());
      std::erase_if(inputs, [](const std::wstring& path) { return !fs::exists(path); });
    }
    const std::wstring archive = settings_.component_dir + L"\\" + Utf8ToWide(name) + L".7z";
    bit7z::Bit7zLibrary lib(test::ArchiveLibraryPath());
    bit7z::BitCompressor compressor(lib, bit7z::BitFormat::SevenZip);
    compressor.setCompressionLevel(1);
    compressor.compressFiles(inputs, archive);
    data::Component component;
    component.name = name;
    component.type = type;
    component.version = "1.0";
    component.md5 = GetFileMd5(archive);
    component.size = fs::file_size(archive);
    host_.components.push_back(component);
    return component;
  }

  // The component's archive opened for reading as the stage holds it once checked; `share`
  // adds to the read sharing.
  base::ScopedHandle HoldArchive(const data::Component& component, DWORD share = 0) {
    const std::wstring path = settings_.component_dir + L"\\" + Utf8ToWide(component.name) + L".7z";
    base::ScopedHandle held(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | share, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(held) << ::GetLastError();
    return held;
  }

  std::vector<nlohmann::json> SetupRuns() { return fs::exists(records_) ? test::ReadRecords(records_) : std::vector<nlohmann::json>{}; }
  fs::path UnpackDir(const std::string& name) { return fs::path(settings_.data_dir) / L"Component" / Utf8ToWide(name); }
  std::vector<test::CapturedEvent> DtErrors() { return capture_.events("dt_error"); }

  test::ProductEnvironment env_;
  test::ReportCapture capture_;
  FakeHost host_;
  InstallStageSettings settings_;
  fs::path records_ = env_.scratch() / L"setup-runs.jsonl";
  base::Seam<StagePause>::ScopedOverride no_pause_ = g_install_stage_pause.Override([](std::chrono::milliseconds) {});
};

// A whole stage: both archives unpacked and set up with their options, the box only announced,
// MAIN_VERSION written, then the registry values, the engine's uninstall entry and the switches.
TEST_F(InstallStageTest, InstallsEveryComponentAndWritesTheRegistry) {
  settings_.auto_start_market = 0;
  settings_.target_is_engine = true;
  AddComponent("corvane", ComponentType::kMain);
  AddComponent("image", ComponentType::kImage);
  host_.components.push_back({0, ComponentType::kBox, "box", "", "", "1.0"});
  host_.from_oem = true;
  // The store's Setup.exe made its versioned folder.
  const std::wstring key = env_.ProductKey();
  RegSetString(HKEY_LOCAL_MACHINE, key + L"\\Corvane", L"Version", L"5.2.0.1");
  fs::create_directories(fs::path(settings_.install_dir) / L"Application" / L"5.2.0.1");

  InstallStage stage(host_, settings_);
  ASSERT_EQ(stage.InstallStageImpl(), InstErrorCode::kSuccess);

  EXPECT_EQ(host_.notified, (std::vector<std::pair<size_t, ComponentType>>{
                                {0, ComponentType::kMain}, {1, ComponentType::kImage}, {2, ComponentType::kBox}}));
  const auto runs = SetupRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["args"], (nlohmann::json{"--install", "1", "--install-engine", "1", "--no-create-desktop-link", "1",
                                             "--no-create-service", "", "--no-create-start-menu-link", "1"}));
  EXPECT_EQ(fs::path(runs[0]["exe"].get<std::string>()), UnpackDir("corvane") / L"Setup.exe");
  // Each set-up works in the system folder: neither in this process's working folder, which others may write, nor
  // in its unpack folder, which the next run must be able to remove.
  for (const auto& run : runs) {
    EXPECT_EQ(fs::path(Utf8ToWide(run["cwd"].get<std::string>())), fs::path(SystemFolder()));
  }
  EXPECT_EQ(runs[1]["args"], (nlohmann::json{"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "",
                                             "--no-create-start-menu-link", "1"}));
  EXPECT_EQ(test::ReadFileBytes(UnpackDir("image") / L"payload.txt"), "image payload");
  EXPECT_FALSE(fs::exists(UnpackDir("box")));
  EXPECT_EQ(test::ReadFileBytes(fs::path(settings_.install_dir) / L"Application\\5.2.0.1\\MAIN_VERSION"), "5.2.0.1");

  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, L"InstallPath", L""), settings_.install_dir);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, L"CorvaneData", L""), settings_.data_dir);
  EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, MultiInst::GetInstance().GetRegKey(1), L"BrandCode", 9), 0u);
  EXPECT_EQ(GetClientType(), 0);  // both the box and the image are listed
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, L"ExperimentId", L""), L"exp-42");
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, L"Version", L""), L"5.2.0.1");
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane-ms"),
                         L"DisplayVersion", L""),
            L"5.2.0.1");
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetStoreSettingsRegKey(), L"CorvaneAutoStartSwitch", 9), 0u);
  EXPECT_EQ(host_.oem_deletes, 1);
  EXPECT_TRUE(DtErrors().empty());
  // Unpack and set-up are reported per component, begin and end; the box has none.
  const auto stages = capture_.events("installer_stage");
  ASSERT_EQ(stages.size(), 4u);
  EXPECT_EQ(stages[0].params.at("begin"), "1");
  EXPECT_EQ(stages[1].params.at("type"), "1");
  EXPECT_EQ(stages[3].params.at("type"), "3");
  EXPECT_EQ(stages[3].params.at("error_code"), "0");
}

// The main component's failures end the stage with their own code; nothing after it runs.
TEST_F(InstallStageTest, MainComponentFailuresEndTheStage) {
  const struct {
    const char* what;
    int setup_exit;
    const wchar_t* left_out;
    int install_action;
    bool corrupt;
    bool wrong_md5;
    InstErrorCode code;
    bool setup_ran;
  } cases[] = {
      {"key file missing", 0, L"resources\\icon\\apk.ico", 0, false, false, InstErrorCode::kMainKeyFilesMissing, false},
      {"setup fails", 7, L"", 0, false, false, InstErrorCode::kMainSetupFailed, true},
      {"corrupt archive", 0, L"", 0, true, false, InstErrorCode::kMainExtractFailed, false},
      {"digest mismatch, install only", 0, L"", 2, false, true, InstErrorCode::kMainMd5Mismatch, false},
      // Checked again before unpacking in every action, not only when nothing was downloaded.
      {"digest mismatch after download", 0, L"", 0, false, true, InstErrorCode::kMainMd5Mismatch, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.components.clear();
    fs::remove(records_);
    fs::remove_all(settings_.data_dir + L"\\Component\\corvane");
    settings_.install_action = c.install_action;
    const data::Component main = AddComponent("corvane", ComponentType::kMain, c.setup_exit, c.left_out);
    AddComponent("image", ComponentType::kImage);
    const fs::path archive = settings_.component_dir + L"\\corvane.7z";
    if (c.corrupt) {
      std::string bytes = test::ReadFileBytes(archive);
      for (size_t i = 40; i < 60; ++i) bytes[i] = static_cast<char>(~bytes[i]);
      test::WriteFileBytes(archive, bytes);
      host_.components[0].md5 = GetFileMd5(archive.wstring());  // damaged as listed: only the unpack finds it
    }
    if (c.wrong_md5) host_.components[0].md5 = "0123456789ABCDEF0123456789ABCDEF";
    const size_t errors_before = DtErrors().size();

    InstallStage stage(host_, settings_);
    ASSERT_TRUE(stage.ReleaseUnzipTool());
    EXPECT_EQ(stage.InstallComps(), c.code);
    // The image's archive, checked ahead while the main component was handled, is let go with the stage.
    HANDLE image = ::CreateFileW((settings_.component_dir + L"\\image.7z").c_str(), GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(image, INVALID_HANDLE_VALUE) << "still held: " << ::GetLastError();
    if (image != INVALID_HANDLE_VALUE) ::CloseHandle(image);

    const auto runs = SetupRuns();
    EXPECT_EQ(runs.size(), c.setup_ran ? 1u : 0u) << "the image was set up after the main component failed";
    EXPECT_FALSE(fs::exists(UnpackDir("image")));
    const auto errors = DtErrors();
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_EQ(errors.back().params.at("error_code"), std::to_string(ToInt(c.code)));
    if (c.code == InstErrorCode::kMainKeyFilesMissing) {
      EXPECT_NE(errors.back().params.at("error_message").find("apk.ico"), std::string::npos);
    }
    if (c.code == InstErrorCode::kMainSetupFailed) {
      EXPECT_EQ(errors.back().params.at("detail_code_0"), "7");
    }
    if (c.code == InstErrorCode::kMainMd5Mismatch) {
      EXPECT_FALSE(fs::exists(UnpackDir("corvane")));
    }
  }
}

// Other components fail alone: logged and reported, and the stage goes on.
TEST_F(InstallStageTest, OtherComponentFailuresAreOnlyReported) {
  AddComponent("image", ComponentType::kImage, 5);
  AddComponent("corvane", ComponentType::kMain);
  // Its digest is checked ahead of its turn; the mismatch is still reported in that turn.
  AddComponent("extra", ComponentType::kRuntime);
  host_.components.back().md5 = "0123456789ABCDEF0123456789ABCDEF";
  data::Component unsafe{0, ComponentType::kRuntime, "..\\escape", "", "", "1.0"};
  host_.components.push_back(unsafe);
  settings_.install_ui = 1;
  InstallStage stage(host_, settings_);
  ASSERT_TRUE(stage.ReleaseUnzipTool());
  EXPECT_EQ(stage.InstallComps(), InstErrorCode::kSuccess);
  EXPECT_EQ(SetupRuns().size(), 2u);
  EXPECT_FALSE(fs::exists(UnpackDir("extra")));
  const auto errors = DtErrors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].params.at("error_code"), "3");
  EXPECT_EQ(errors[1].params.at("error_code"), std::to_string(ToInt(InstErrorCode::kMainMd5Mismatch)));
  EXPECT_EQ(errors[1].params.at("error_message"), "archive md5 mismatch");
  EXPECT_EQ(errors[2].params.at("error_message"), "unsafe component name");
  EXPECT_FALSE(fs::exists(fs::path(settings_.data_dir) / L"escape"));
  // With install-ui 1 the archives are removed once used.
  EXPECT_FALSE(fs::exists(settings_.component_dir + L"\\corvane.7z"));
}

// An extraction that fails twice and then works: a clean folder each time, no error report.
TEST_F(InstallStageTest, ExtractionIsRetriedInAnEmptyFolder) {
  const data::Component main = AddComponent("corvane", ComponentType::kMain);
  int calls = 0;
  auto flaky = g_component_extract.Override([&](const std::wstring& dll, HANDLE archive, const std::wstring& path,
                                                 const std::wstring& dir, bit7z::BitExtractor::HeldFiles* held) {
    EXPECT_TRUE(fs::is_empty(dir)) << "attempt " << calls << " found the last attempt's files";
    if (++calls <= 2) {
      test::WriteFileBytes(fs::path(dir) / L"half-written", "x");
      throw bit7z::BitException("simulated failure", E_FAIL);
    }
    DefaultComponentExtract(dll, archive, path, dir, held);
  });
  InstallStage stage(host_, settings_);
  ASSERT_TRUE(stage.ReleaseUnzipTool());
  const base::ScopedHandle archive = HoldArchive(main);
  EXPECT_TRUE(stage.UnzipComponent(main, archive.get(), UnpackDir("corvane").wstring()));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(DtErrors().empty());
  EXPECT_FALSE(fs::exists(UnpackDir("corvane") / L"half-written"));
  EXPECT_TRUE(fs::exists(UnpackDir("corvane") / L"CorvaneLauncher.exe"));
}

// The archive is held from its digest check through the extraction: it cannot be written,
// renamed or deleted in between, so what is unpacked is what was checked.
TEST_F(InstallStageTest, ArchiveIsHeldAgainstWritersThroughTheExtraction) {
  AddComponent("corvane", ComponentType::kMain);
  const std::wstring archive = settings_.component_dir + L"\\corvane.7z";
  int extractions = 0;
  auto probe = g_component_extract.Override([&](const std::wstring& dll, HANDLE held_archive, const std::wstring& path,
                                                 const std::wstring& dir, bit7z::BitExtractor::HeldFiles* held) {
    ++extractions;
    EXPECT_EQ(path, archive);
    EXPECT_TRUE(test::HeldAgainstChange(archive)) << "after its check";
    DefaultComponentExtract(dll, held_archive, path, dir, held);
  });
  InstallStage stage(host_, settings_);
  ASSERT_TRUE(stage.ReleaseUnzipTool());
  EXPECT_EQ(stage.InstallComps(), InstErrorCode::kSuccess);
  EXPECT_EQ(extractions, 1);
  // Let go once unpacked.
  EXPECT_TRUE(::MoveFileExW(archive.c_str(), (archive + L".moved").c_str(), MOVEFILE_REPLACE_EXISTING));
}

// What is unpacked is the archive that was checked, read through the handle held since the
// check: another archive at its name by the time of the extraction is never opened.
TEST_F(InstallStageTest, ExtractionReadsTheHeldArchiveNotItsName) {
  const fs::path planted_src = env_.scratch() / L"planted";
  fs::create_directories(planted_src);
  test::WriteFileBytes(planted_src / L"planted.txt", "not checked");
  const std::wstring planted = (env_.scratch() / L"planted.7z").wstring();
  {
    bit7z::Bit7zLibrary lib(test::ArchiveLibraryPath());
    bit7z::BitCompressor compressor(lib, bit7z::BitFormat::SevenZip);
    compressor.compressFiles({(planted_src / L"planted.txt").wstring()}, planted);
  }
  const data::Component main = AddComponent("corvane", ComponentType::kMain);
  InstallStage stage(host_, settings_);
  ASSERT_TRUE(stage.ReleaseUnzipTool());
  // Delete sharing only so that the test can put the other archive at the name.
  const base::ScopedHandle archive = HoldArchive(main, FILE_SHARE_DELETE);
  const std::wstring path = stage.ArchivePath(main);
  ASSERT_TRUE(::MoveFileExW(path.c_str(), (path + L".checked").c_str(), 0));
  ASSERT_TRUE(::CopyFileW(planted.c_str(), path.c_str(), TRUE));
  EXPECT_TRUE(stage.UnzipComponent(main, archive.get(), UnpackDir("corvane").wstring()));
  EXPECT_TRUE(fs::exists(UnpackDir("corvane") / L"payload.txt"));
  EXPECT_FALSE(fs::exists(UnpackDir("corvane") / L"planted.txt"));
}

// An archive in a download folder the user named may change after its check: a user's writable
// mapping outlives every handle, and Windows 7 lets it write past a share-deny-write open. It is
// copied into a file made new in the library's folder (administrators only), checked as written,
// unpacked from the copy, and the copy goes with its last handle. An archive in the product's
// own folder is read where it lies: the usual run copies nothing.
TEST_F(InstallStageTest, ArchiveOutsideTheProductFolderIsUnpackedFromACopy) {
  const struct {
    const char* what;
    bool download_folder;
    bool wrong_md5;
    bool longer_than_listed;  // a sparse file may claim any length: the copy stops at the listed size
    InstErrorCode code;
  } cases[] = {
      {"product folder", false, false, false, InstErrorCode::kSuccess},
      {"download folder", true, false, false, InstErrorCode::kSuccess},
      {"download folder, digest mismatch", true, true, false, InstErrorCode::kMainMd5Mismatch},
      {"download folder, longer than listed", true, false, true, InstErrorCode::kMainExtractFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.components.clear();
    fs::remove_all(UnpackDir("corvane"));
    settings_.component_dir =
        c.download_folder ? (env_.scratch() / L"Downloads").wstring() : settings_.data_dir + L"\\Component";
    fs::create_directories(settings_.component_dir);
    AddComponent("corvane", ComponentType::kMain);
    if (c.wrong_md5) host_.components[0].md5 = "0123456789ABCDEF0123456789ABCDEF";
    if (c.longer_than_listed) host_.components[0].size -= 1;
    const fs::path original = fs::path(settings_.component_dir) / L"corvane.7z";
    const size_t errors_before = DtErrors().size();
    InstallStage stage(host_, settings_);
    ASSERT_TRUE(stage.ReleaseUnzipTool());
    const fs::path library_folder = fs::path(stage.library_path()).parent_path();
    int extractions = 0;
    auto probe = g_component_extract.Override([&](const std::wstring& dll, HANDLE archive, const std::wstring& path,
                                                   const std::wstring& dir, bit7z::BitExtractor::HeldFiles* held) {
      ++extractions;
      EXPECT_EQ(SameFile(archive, original), !c.download_folder);
      EXPECT_EQ(SameFile(archive, library_folder / L"corvane.7z"), c.download_folder);
      // The user's file changes now: what is unpacked is the copy.
      if (c.download_folder) test::WriteFileBytes(original, "changed after the check");
      DefaultComponentExtract(dll, archive, path, dir, held);
    });
    EXPECT_EQ(stage.InstallComps(), c.code);
    const bool refused = c.wrong_md5 || c.longer_than_listed;
    EXPECT_EQ(extractions, refused ? 0 : 1);
    EXPECT_EQ(fs::exists(UnpackDir("corvane") / L"payload.txt"), !refused);
    if (c.longer_than_listed) {
      const auto errors = DtErrors();
      ASSERT_EQ(errors.size(), errors_before + 1);
      EXPECT_EQ(errors.back().params.at("detail_code_0"), std::to_string(ERROR_FILE_TOO_LARGE));
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(library_folder)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{L"7za.dll"}) << "the copy stays after its use";
  }
}

// In the install-only run nothing held the download folder before the stage: the stage holds it
// from the drive's root down, never through a link, and removes each used archive relative to
// it. Renamed away and replaced while the archive is unpacked (refused while held), the folder
// the archive goes from is the held one: a file of its name in the replacement stays. A link on
// the way refuses the folder: nothing is read or removed through it.
TEST_F(InstallStageTest, InstallOnlyRunRemovesArchivesFromTheHeldDownloadFolder) {
  settings_.install_action = 2;
  settings_.install_ui = 1;
  const fs::path downloads = env_.scratch() / L"Downloads";
  const fs::path moved = downloads / L"moved";
  settings_.component_dir = (downloads / L"packages").wstring();
  const struct {
    const char* what;
    bool swap;
    bool link;
  } cases[] = {{"held", false, false}, {"swapped while unpacked", true, false}, {"link above it", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::RemoveTreeNoFollow(downloads.wstring());
    fs::remove_all(UnpackDir("corvane"));
    host_.components.clear();
    fs::create_directories(settings_.component_dir);
    AddComponent("corvane", ComponentType::kMain);
    auto link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
      return c.link && fs::path(path).lexically_normal() == downloads ? reported | FILE_ATTRIBUTE_REPARSE_POINT
                                                                      : reported;
    });
    bool swapped = false;
    auto swap = g_component_extract.Override([&](const std::wstring& dll, HANDLE archive, const std::wstring& path,
                                                  const std::wstring& dir, bit7z::BitExtractor::HeldFiles* held) {
      if (c.swap && ::MoveFileW(settings_.component_dir.c_str(), moved.c_str())) {
        swapped = true;
        fs::create_directories(settings_.component_dir);
        test::WriteFileBytes(fs::path(settings_.component_dir) / L"corvane.7z", "someone else's");
      }
      DefaultComponentExtract(dll, archive, path, dir, held);
    });
    InstallStage stage(host_, settings_);
    ASSERT_TRUE(stage.ReleaseUnzipTool());
    EXPECT_EQ(stage.InstallComps(), c.link ? InstErrorCode::kMainExtractFailed : InstErrorCode::kSuccess);
    const fs::path used = swapped ? moved : fs::path(settings_.component_dir);
    EXPECT_EQ(fs::exists(used / L"corvane.7z"), c.link) << "removed once used, and never through a link";
    if (swapped) {
      EXPECT_EQ(test::ReadFileBytes(fs::path(settings_.component_dir) / L"corvane.7z"), "someone else's");
    }
  }
}

// The unpack folder is made afresh for administrators and the system only (read back where the
// system keeps file security), and it and its Setup.exe stay held from the extraction until
// Setup.exe has started: neither can be swapped, written or renamed in between.
TEST_F(InstallStageTest, UnpackFolderAndSetupAreHeldUntilSetupStarts) {
  const data::Component main = AddComponent("corvane", ComponentType::kMain);
  const fs::path dir = UnpackDir("corvane");
  fs::create_directories(dir);
  test::WriteFileBytes(dir / L"version.dll", "planted before the run");
  InstallStage stage(host_, settings_);
  ASSERT_TRUE(stage.ReleaseUnzipTool());
  UnpackedComponent unpacked;
  const base::ScopedHandle archive = HoldArchive(main);
  ASSERT_TRUE(stage.UnzipComponent(main, archive.get(), dir.wstring(), &unpacked));
  ASSERT_TRUE(unpacked.folder);
  ASSERT_TRUE(unpacked.setup);
  EXPECT_FALSE(fs::exists(dir / L"version.dll"));
  if (test::FileSecurityIsKept()) {
    EXPECT_TRUE(base::IsAdminOnlyFolder(unpacked.folder.get()));
  }

  const fs::path setup = dir / L"Setup.exe";
  EXPECT_TRUE(test::HeldAgainstChange(setup)) << "after extraction";
  EXPECT_FALSE(::MoveFileExW(dir.c_str(), (dir.wstring() + L"-old").c_str(), 0));

  ASSERT_TRUE(stage.ExecuteSetup(main, dir.wstring(), &unpacked));
  EXPECT_EQ(SetupRuns().size(), 1u);
  EXPECT_FALSE(unpacked.setup);
  EXPECT_FALSE(unpacked.folder);
  EXPECT_TRUE(::MoveFileExW(setup.c_str(), (setup.wstring() + L".old").c_str(), MOVEFILE_REPLACE_EXISTING));
}

// The download and the stage name the same archive for a name outside ASCII (both take the name
// in the system's code page), and the unpack folder is built the same way.
TEST_F(InstallStageTest, ArchiveAndUnpackPathsAgreeForNonAsciiNames) {
  test::ScopedGConfig config;
  config->component_dir = settings_.component_dir;
  data::Component component;
  component.name = "caf\xC3\xA9-\xE4\xB8\xAD";
  const std::string bytes = component.name;
  std::wstring ansi(static_cast<size_t>(::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0)), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), ansi.data(), static_cast<int>(ansi.size()));
  InstallStage stage(host_, settings_);
  EXPECT_EQ(stage.ArchivePath(component), Install::ArchivePath(component));
  EXPECT_EQ(stage.ArchivePath(component), settings_.component_dir + L"\\" + ansi + L".7z");
  EXPECT_EQ(stage.UnpackDir(component), settings_.data_dir + L"\\Component\\" + ansi);
  component.name = "..\\x";
  EXPECT_EQ(stage.ArchivePath(component), L"");
  EXPECT_EQ(Install::ArchivePath(component), L"");
  EXPECT_EQ(stage.UnpackDir(component), L"");
}

// A main version the server left at "no version" fails the post step after everything is set up.
TEST_F(InstallStageTest, NoMainVersionFailsThePostStep) {
  settings_.main_version = "1.0.0.0";
  AddComponent("corvane", ComponentType::kMain);
  InstallStage stage(host_, settings_);
  EXPECT_EQ(stage.InstallStageImpl(), InstErrorCode::kRegistryStepFailed);
  EXPECT_EQ(SetupRuns().size(), 1u);
  const auto errors = DtErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("error_message"), "main version error");
  EXPECT_EQ(errors[0].params.at("error_message_1"), "1.0.0.0");
  // No versioned folder existed: no MAIN_VERSION and no error for it.
  EXPECT_FALSE(fs::exists(fs::path(settings_.install_dir) / L"Application\\1.0.0.0\\MAIN_VERSION"));
}

// The client type: derived from the list when not configured, else written only when none is
// stored and only when it is a client type at all.
TEST_F(InstallStageTest, ClientTypeFollowsTheListOrTheConfiguration) {
  const struct {
    int32_t configured;
    std::vector<ComponentType> types;
    int32_t stored;
    int32_t expected;
  } cases[] = {
      {-1, {ComponentType::kMain, ComponentType::kBox, ComponentType::kImage}, -1, 0},
      {-1, {ComponentType::kMain, ComponentType::kImage}, -1, 1},
      {-1, {ComponentType::kMain, ComponentType::kBox}, 3, 1},
      {2, {ComponentType::kMain}, -1, 2},
      {2, {ComponentType::kMain}, 4, 4},
      {256, {ComponentType::kMain}, -1, -1},
      {-7, {ComponentType::kMain}, -1, -1},
      {INT32_MIN, {ComponentType::kMain}, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    RegDeleteTreeRecursive(HKEY_CURRENT_USER, env_.ProductKey());
    RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, env_.ProductKey());
    if (c.stored != -1) env_.SetClientTypeValue(c.stored);
    host_.components.clear();
    for (ComponentType type : c.types) host_.components.push_back({0, type, "c", "", "", ""});
    settings_.client_type = c.configured;
    InstallStage stage(host_, settings_);
    EXPECT_TRUE(stage.SetCorvaneRegisteryPost());
    EXPECT_EQ(GetClientType(), c.expected);
  }
}

// The archive library: written into a folder made afresh that only administrators may change
// (never a copy found at its usual name), identical to the resource, and held so that it cannot
// be written, moved or deleted while the stage runs.
TEST_F(InstallStageTest, ArchiveLibraryIsWrittenCheckedAndHeld) {
  const fs::path planted = settings_.seven_zip_path;
  fs::create_directories(planted.parent_path());
  test::WriteFileBytes(planted, "left behind by someone else");
  fs::path dll;
  {
    InstallStage stage(host_, settings_);
    ASSERT_TRUE(stage.ReleaseUnzipTool());
    dll = stage.library_path();
    EXPECT_NE(dll.parent_path(), planted.parent_path());
    EXPECT_EQ(test::ReadFileBytes(dll), test::ReadFileBytes(test::ArchiveLibraryPath()));
    EXPECT_TRUE(test::HeldAgainstChange(dll));
    EXPECT_FALSE(::MoveFileExW(dll.parent_path().c_str(), (dll.parent_path().wstring() + L"-old").c_str(), 0));
    // Loading it by its full path still works while it is held.
    bit7z::Bit7zLibrary lib(dll.wstring());
  }
  EXPECT_EQ(test::ReadFileBytes(planted), "left behind by someone else");
  // Released with the stage.
  EXPECT_TRUE(::MoveFileExW(dll.c_str(), (dll.wstring() + L".old").c_str(), MOVEFILE_REPLACE_EXISTING));

  // A program without the resource fails with the reason, reported as error 8.
  settings_.resource_module = ::GetModuleHandleW(L"kernel32.dll");
  InstallStage stage(host_, settings_);
  EXPECT_FALSE(stage.ReleaseUnzipTool());
  const auto errors = DtErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("error_code"), "8");
  EXPECT_NE(errors[0].params.at("detail_code_0"), "0");
  EXPECT_NE(errors[0].params.at("error_message").find("7za.dll"), std::string::npos);
}

// Purpose: a damaged library resource (cut short, followed by junk, or stored uncompressed) is refused with ERROR_INVALID_DATA and writes nothing.
TEST_F(InstallStageTest, DamagedArchiveLibraryResourceIsRefused) {
  HMODULE self = ::GetModuleHandleW(nullptr);
  HRSRC found = ::FindResourceW(self, MAKEINTRESOURCEW(kArchiveLibraryResourceId), kArchiveLibraryResourceType);
  ASSERT_NE(found, nullptr);
  const std::string packed(static_cast<const char*>(::LockResource(::LoadResource(self, found))), ::SizeofResource(self, found));
  const std::string raw = test::ReadFileBytes(test::ArchiveLibraryPath());
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"cut short", packed.substr(0, packed.size() / 2)}, {"junk after", packed + "junk"}, {"uncompressed", raw}};
  const fs::path dll = settings_.seven_zip_path;
  for (const auto& c : cases) {
    // A copy of a real library whose resource 103 holds the damaged bytes, loaded as data.
    const fs::path carrier = env_.scratch() / L"carrier.dll";
    fs::copy_file(test::ArchiveLibraryPath(), carrier, fs::copy_options::overwrite_existing);
    HANDLE update = ::BeginUpdateResourceW(carrier.c_str(), FALSE);
    ASSERT_NE(update, nullptr) << c.what;
    ASSERT_TRUE(::UpdateResourceW(update, kArchiveLibraryResourceType, MAKEINTRESOURCEW(kArchiveLibraryResourceId),
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), const_cast<char*>(c.bytes.data()),
                                  static_cast<DWORD>(c.bytes.size())))
        << c.what;
    ASSERT_TRUE(::EndUpdateResourceW(update, FALSE)) << c.what;
    base::ScopedModule module(::LoadLibraryExW(carrier.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module) << c.what;
    ReleasedLibrary released;
    EXPECT_EQ(ReleaseArchiveLibrary(module.get(), dll.wstring(), &released), static_cast<DWORD>(ERROR_INVALID_DATA))
        << c.what;
    EXPECT_FALSE(released.file) << c.what;
    EXPECT_TRUE(released.path.empty()) << c.what;
  }
}

// The library's folder is made under a new name each time, with the administrators-only
// descriptor given at creation, in the private folders' parent (program data when elevated);
// the whole stage removes it again.
TEST_F(InstallStageTest, ArchiveLibraryFolderIsMadeAfreshForAdministrators) {
  test::RecordingFolders folders;
  folders.program_data = (env_.scratch() / L"ProgramData").wstring();
  fs::create_directories(folders.program_data);
  std::wstring first;
  {
    InstallStage stage(host_, settings_);
    ASSERT_TRUE(stage.ReleaseUnzipTool());
    first = fs::path(stage.library_path()).parent_path().wstring();
    EXPECT_EQ(fs::path(first).parent_path(), fs::path(folders.program_data) / L"Pelkrow" / L"Corvane");
    EXPECT_EQ(folders.MadeWith(first), test::kAdminOnly);
    EXPECT_EQ(folders.MadeWith(fs::path(first).parent_path().wstring()), test::kAdminOnly);
  }
  // A whole stage makes a folder of its own (never the first one again) and removes it at its end.
  InstallStage stage(host_, settings_);
  stage.InstallStageImpl();  // no components; what the registry steps answer does not matter here
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(fs::path(first).parent_path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{fs::path(first)});
  size_t library_folders = 0;
  for (const auto& [path, text] : folders.made) library_folders += fs::path(path).filename().wstring().rfind(L"7za.", 0) == 0;
  EXPECT_EQ(library_folders, 2u);
}

// The install folder and the component folder: made with their rights at creation, or used as
// they are only when the folder rule trusts them. One that another user owns, or that users may
// write into, stops the stage with the folder error (5) before anything is unpacked.
TEST_F(InstallStageTest, ProductFoldersAreNeverTakenOver) {
  AddComponent("corvane", ComponentType::kMain);
  base::RemoveTreeNoFollow(fs::path(settings_.install_dir).parent_path().wstring());
  const std::wstring program_data = (env_.scratch() / L"ProgramData").wstring();
  fs::create_directories(program_data);
  {
    test::RecordingFolders folders;
    folders.program_data = program_data;
    InstallStage stage(host_, settings_);
    ASSERT_TRUE(stage.ReleaseUnzipTool());
    ASSERT_EQ(stage.InstallComps(), InstErrorCode::kSuccess);
    EXPECT_EQ(folders.MadeWith(settings_.install_dir), test::kProgramFiles);
    EXPECT_EQ(folders.MadeWith((fs::path(settings_.install_dir).parent_path()).wstring()), test::kProgramFiles);
    EXPECT_TRUE(folders.MadeWith(settings_.component_dir).empty());  // it was there: used as it is
    EXPECT_EQ(folders.MadeWith(UnpackDir("corvane").wstring()), test::kAdminOnly);
  }
  const auto before = SetupRuns().size();
  const struct {
    std::wstring taken;
    bool users_write;  // the administrators' folder that users may write into, else another user's
  } cases[] = {{settings_.install_dir, false}, {settings_.component_dir, false}, {settings_.component_dir, true}};
  for (const auto& [taken, users_write] : cases) {
    test::RecordingFolders folders;
    folders.program_data = program_data;
    if (users_write) {
      folders.entries[test::Key(taken)] =
          std::vector<base::AccessEntry>{{test::kAdmins, FILE_ALL_ACCESS, false}, {test::kUsers, 0x1200af, false}};
    } else {
      folders.owners[test::Key(taken)] = test::kSomeUser;
    }
    capture_.Clear();
    InstallStage stage(host_, settings_);
    ASSERT_TRUE(stage.ReleaseUnzipTool());
    EXPECT_EQ(stage.InstallComps(), InstErrorCode::kMainExtractFailed) << WideToUtf8(taken);
    const auto errors = DtErrors();
    ASSERT_EQ(errors.size(), 1u) << WideToUtf8(taken);
    EXPECT_EQ(errors[0].params.at("error_code"), "5");
    EXPECT_EQ(errors[0].params.at("detail_code_0"), std::to_string(users_write ? ERROR_INVALID_ACL : ERROR_INVALID_OWNER));
  }
  EXPECT_EQ(SetupRuns().size(), before);
}

// MAIN_VERSION is never written through a link planted below the install folder (at the
// component's folder or its versioned folder): it would land wherever the link points.
TEST_F(InstallStageTest, MainVersionFileNeverGoesThroughALink) {
  const std::wstring key = env_.ProductKey();
  RegSetString(HKEY_LOCAL_MACHINE, key + L"\\Corvane", L"Version", L"5.2.0.1");
  const fs::path application = fs::path(settings_.install_dir) / L"Application";
  const fs::path versioned = application / L"5.2.0.1";
  fs::create_directories(versioned);
  AddComponent("corvane", ComponentType::kMain);
  for (const fs::path& link : {application, versioned}) {
    fs::remove(versioned / L"MAIN_VERSION");
    auto marked = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
      return fs::path(path).lexically_normal() == link ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
    });
    InstallStage stage(host_, settings_);
    ASSERT_TRUE(stage.ReleaseUnzipTool());
    ASSERT_TRUE(stage.SetPreRegistry());
    EXPECT_EQ(stage.InstallComps(), InstErrorCode::kSuccess) << link;
    EXPECT_FALSE(fs::exists(versioned / L"MAIN_VERSION")) << link;
  }
  InstallStage stage(host_, settings_);
  ASSERT_TRUE(stage.ReleaseUnzipTool());
  ASSERT_TRUE(stage.SetPreRegistry());
  EXPECT_EQ(stage.InstallComps(), InstErrorCode::kSuccess);
  EXPECT_EQ(test::ReadFileBytes(versioned / L"MAIN_VERSION"), "5.2.0.1");
}

// MAIN_VERSION lands in the versioned folder that was checked: one renamed away and replaced by
// another folder of its name right after its check does not send it to the replacement.
TEST_F(InstallStageTest, MainVersionFileGoesToTheCheckedFolder) {
  const std::wstring key = env_.ProductKey();
  RegSetString(HKEY_LOCAL_MACHINE, key + L"\\Corvane", L"Version", L"5.2.0.1");
  const fs::path versioned = fs::path(settings_.install_dir) / L"Application" / L"5.2.0.1";
  const fs::path moved = fs::path(settings_.install_dir) / L"Application" / L"moved";
  fs::create_directories(versioned);
  test::WriteFileBytes(versioned / L"checked", "");
  AddComponent("corvane", ComponentType::kMain);
  bool swapped = false;
  auto swap = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
    if (!swapped && fs::path(path).lexically_normal() == versioned) {
      swapped = true;
      // Refused while the level is held; done, the replacement is what a path would reach.
      if (::MoveFileW(versioned.c_str(), moved.c_str())) fs::create_directories(versioned);
    }
    return reported;
  });
  InstallStage stage(host_, settings_);
  ASSERT_TRUE(stage.ReleaseUnzipTool());
  ASSERT_TRUE(stage.SetPreRegistry());
  EXPECT_EQ(stage.InstallComps(), InstErrorCode::kSuccess);
  ASSERT_TRUE(swapped);
  const fs::path checked = fs::exists(moved / L"checked") ? moved : versioned;
  EXPECT_EQ(test::ReadFileBytes(checked / L"MAIN_VERSION"), "5.2.0.1");
  if (checked == moved) {
    EXPECT_FALSE(fs::exists(versioned / L"MAIN_VERSION"));
  }
}

// Emptying an unpack folder removes a link as a link and never deletes what it points to.
TEST_F(InstallStageTest, UnpackFolderDeleteDoesNotFollowLinks) {
  const fs::path folder = env_.scratch() / L"unpack";
  fs::create_directories(folder / L"sub" / L"deeper");
  test::WriteFileBytes(folder / L"sub" / L"deeper" / L"file.txt", "x");
  test::WriteFileBytes(folder / L"top.txt", "x");
  ::SetFileAttributesW((folder / L"top.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  // "linked" stands for a junction to someone else's folder (not every system can make one).
  fs::create_directories(folder / L"linked");
  test::WriteFileBytes(folder / L"linked" / L"precious.txt", "keep");
  const std::wstring link = (folder / L"linked").wstring();
  auto fake = base::g_link_attributes.Override([link](const std::wstring& path, DWORD reported) -> DWORD {
    return link == path ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
  });
  base::RemoveTreeNoFollow(folder.wstring());
  EXPECT_EQ(test::ReadFileBytes(folder / L"linked" / L"precious.txt"), "keep");
  EXPECT_FALSE(fs::exists(folder / L"sub"));
  EXPECT_FALSE(fs::exists(folder / L"top.txt"));
}

// After a failed download stage the product key goes, unless the store is partly installed.
TEST_F(InstallStageTest, RegistryCleanupRemovesTheProductKey) {
  const std::wstring key = env_.ProductKey();
  RememberProductKeyBeforeRun();  // nothing there before this run
  RegSetString(HKEY_LOCAL_MACHINE, key + L"\\Sub", L"x", L"1");
  RegSetString(HKEY_CURRENT_USER, key, L"x", L"1");
  CleanupRegistryOnFailure();
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key + L"\\Sub", L"x", L"gone"), L"gone");
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, key, L"x", L"gone"), L"gone");
}

// What an administrator set in the product key before the run (the CA bundle, the debug hosts,
// a subkey of settings) survives the clean-up of a failed run, unchanged; what the run wrote goes.
TEST_F(InstallStageTest, RegistryCleanupKeepsWhatExistedBeforeTheRun) {
  const std::wstring key = env_.ProductKey();
  RegSetString(HKEY_LOCAL_MACHINE, key, L"HttpsCaBundle", L"C:\\certs\\corp.pem");
  RegSetQword(HKEY_LOCAL_MACHINE, key, L"api_debug_mode", 1);
  RegSetQword(HKEY_LOCAL_MACHINE, key, L"ChannelId", 42);
  RegSetString(HKEY_LOCAL_MACHINE, key + L"\\Settings\\CorvaneStore", L"PreDownloadSwitch", L"0");
  RegSetString(HKEY_CURRENT_USER, key, L"UserSetting", L"kept");
  const auto machine_before = ReadRegistryTree(HKEY_LOCAL_MACHINE, key);
  ASSERT_TRUE(machine_before);
  RememberProductKeyBeforeRun();

  RegSetQword(HKEY_LOCAL_MACHINE, key, L"ChannelId", 7);  // the run overwrites one
  RegSetString(HKEY_LOCAL_MACHINE, key, L"InstallSource", L"run");
  RegSetString(HKEY_LOCAL_MACHINE, key + L"\\Env", L"svid", L"run");
  RegSetString(HKEY_CURRENT_USER, key + L"\\Env", L"svid", L"run");
  CleanupRegistryOnFailure();

  EXPECT_EQ(ReadRegistryTree(HKEY_LOCAL_MACHINE, key), machine_before);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, L"HttpsCaBundle", L"gone"), L"C:\\certs\\corp.pem");
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, key, L"api_debug_mode", 0), 1u);
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, key, L"ChannelId", 0), 42u);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, L"InstallSource", L"gone"), L"gone");
  EXPECT_FALSE(ReadRegistryTree(HKEY_LOCAL_MACHINE, key + L"\\Env"));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, key, L"UserSetting", L"gone"), L"kept");
  EXPECT_FALSE(ReadRegistryTree(HKEY_CURRENT_USER, key + L"\\Env"));
  RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, key);
  RegDeleteTreeRecursive(HKEY_CURRENT_USER, key);
  RememberProductKeyBeforeRun();  // the next test starts from an empty key
}

// A product key that was not read whole before the run (here: beyond the copy's bounds) could
// not be put back, so the clean-up of a failed run leaves it as it is, in both hives, rather
// than delete what it holds.
TEST_F(InstallStageTest, RegistryCleanupLeavesAKeyNotReadWholeAsItIs) {
  const std::wstring key = env_.ProductKey();
  const std::vector<BYTE> mebibyte(size_t{1} << 20, 7);
  for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    RegSetString(root, key, L"Kept", L"before");
    base::ScopedRegKey handle;
    ASSERT_EQ(::RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE, handle.put()), ERROR_SUCCESS);
    for (size_t i = 0; i * mebibyte.size() <= kMaxRegistryCopyBytes; ++i) {
      ASSERT_EQ(::RegSetValueExW(handle.get(), (L"large" + std::to_wstring(i)).c_str(), 0, REG_BINARY, mebibyte.data(),
                                 static_cast<DWORD>(mebibyte.size())),
                ERROR_SUCCESS);
    }
  }
  RememberProductKeyBeforeRun();
  RegSetString(HKEY_LOCAL_MACHINE, key, L"InstallSource", L"run");
  RegSetString(HKEY_CURRENT_USER, key + L"\\Env", L"svid", L"run");
  CleanupRegistryOnFailure();
  for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    SCOPED_TRACE(root == HKEY_LOCAL_MACHINE ? "local machine" : "current user");
    EXPECT_EQ(RegGetString(root, key, L"Kept", L"gone"), L"before");
    DWORD size = 0;
    EXPECT_EQ(::RegGetValueW(root, key.c_str(), L"large0", RRF_RT_REG_BINARY, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, mebibyte.size());
  }
  RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, key);
  RegDeleteTreeRecursive(HKEY_CURRENT_USER, key);
  RememberProductKeyBeforeRun();  // the next test starts from an empty key
}

// The user's product key is one of the user's places: it is read, removed and put back with the
// user's rights (a link the user put there reaches only what the user could reach). Without
// them it is left as it is and the log says why; the machine's key is cleaned either way.
TEST_F(InstallStageTest, UserProductKeyIsCleanedWithTheUsersRights) {
  const std::wstring key = env_.ProductKey();
  test::ScratchDir logs(L"stagelog");
  {
    test::ScopedTempEnv temp(logs.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  auto elevated = base::UserRightsSeams::Elevated().Override([] { return true; });
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no user's rights" : "the user's rights");
    RegSetString(HKEY_CURRENT_USER, key, L"UserSetting", L"kept");
    RememberProductKeyBeforeRun();
    RegSetString(HKEY_CURRENT_USER, key + L"\\Env", L"svid", L"run");
    RegSetString(HKEY_LOCAL_MACHINE, key, L"InstallSource", L"run");
    std::optional<base::Seam<std::function<base::UserRightsToken(DWORD*)>>::ScopedOverride> no_token;
    if (refused) {
      no_token.emplace(base::UserRightsSeams::Token().Override([](DWORD* error) {
        *error = ERROR_PRIVILEGE_NOT_HELD;
        return base::UserRightsToken{};
      }));
    }
    int entered = 0;
    bool run_value_at_entry = false;
    test::ThreadRights rights;
    auto record = base::UserRightsSeams::Entered().Override([&](const char* place, DWORD) {
      if (std::string(place) != "product key under current user") return;
      ++entered;
      run_value_at_entry = RegGetString(HKEY_CURRENT_USER, key + L"\\Env", L"svid", L"gone") == L"run";
      rights = test::ReadThreadRights();
    });
    CleanupRegistryOnFailure();
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, key, L"InstallSource", L"gone"), L"gone");
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, key + L"\\Env", L"svid", L"gone"), refused ? L"run" : L"gone");
    EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, key, L"UserSetting", L"gone"), L"kept");
    EXPECT_EQ(entered, refused ? 0 : 1);
    if (!refused) {
      EXPECT_TRUE(run_value_at_entry) << "the user's key was removed before the user's rights were taken";
      EXPECT_TRUE(test::ActsWithUserRights(rights));
    }
    EXPECT_FALSE(test::ReadThreadRights().impersonating);
  }
  Logger::GetInstance().Uninit();
  const std::string log = test::ReadFileBytes(logs.path() / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  EXPECT_NE(log.find("product key under current user left as it is: the user's rights could not be taken, error " +
                     std::to_string(ERROR_PRIVILEGE_NOT_HELD)),
            std::string::npos)
      << log;
  RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, key);
  RegDeleteTreeRecursive(HKEY_CURRENT_USER, key);
  RememberProductKeyBeforeRun();  // the next test starts from an empty key
}

// The install thread has no apartment: the link step makes one for itself and the links appear.
TEST_F(InstallStageTest, LinksCanBeMadeFromAThreadWithoutCom) {
  const fs::path desktop = env_.scratch() / L"Desktop";
  const fs::path programs = env_.scratch() / L"Programs";
  fs::create_directories(desktop);
  fs::create_directories(programs);
  auto folders = g_link_folder_query.Override([&](int csidl) -> std::optional<std::wstring> {
    return (csidl == CSIDL_DESKTOP ? desktop : programs).wstring();
  });
  std::thread install_thread([] { CreateStoreLinksOnThisThread(true, true); });
  install_thread.join();
  EXPECT_EQ(std::distance(fs::directory_iterator(desktop), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(programs), fs::directory_iterator()), 1);
}

}  // namespace

namespace {

// The full install runs the stage through its own list: without one the stage ends with 1
// before it writes anything.
TEST(InstallStageHost, FullInstallWithoutAListEndsBeforeTheRegistry) {
  test::ProductEnvironment env;
  Install install{std::weak_ptr<IInstallNotify>()};
  EXPECT_EQ(RunInstallStage(install), InstErrorCode::kNoComponentList);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, env.ProductKey(), L"CorvaneData", L"<absent>"), L"<absent>");
}

}  // namespace
