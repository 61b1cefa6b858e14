// Install folders and disk choice: the drive rules over recorded drive lists, the folders
// derived from them, explicit folders, the app's disk-space need and the disk-choice report.
#include "install_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/admin_folder.h"
#include "base/folder_trust.h"
#include "base/no_follow_tree.h"
#include "base/system_helpers.h"
#include "global_config.h"
#include "tool/installer_report.h"
#include "recording_folders.h"
#include "report_capture.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kGB = 1000000000;

std::string SpaceReply(const std::string& ext_info_text) {
  return nlohmann::json{{"apps", {{{"ext_info", ext_info_text}}}}}.dump();
}

// A configuration from a command line, its probes answering from the lists below.
class FolderChoiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<GConfig> Config(std::vector<std::wstring> options) {
    options.insert(options.begin(), L"CorvaneInstaller.exe");
    auto config = std::make_unique<GConfig>(options);
    config->ParseCmd();
    config->disk_sources.request_app_info = [this](const std::string& app_id) {
      asked_for_.push_back(app_id);
      return reply_;
    };
    config->disk_sources.list_fixed_drives = [this](uint64_t required) {
      required_.push_back(required);
      std::vector<DiskInfo> list = drives_;
      for (auto& info : list) info.Enough = info.Free >= required;
      return list;
    };
    config->disk_sources.list_physical_disks = [this] { return automatic_; };
    config->disk_sources.physical_disk_for_drive = [this](wchar_t letter) {
      named_.push_back(letter);
      return std::make_pair(automatic_, found_.disk == letter ? found_ : SuitableDisk{});
    };
    return config;
  }
  std::vector<test::CapturedEvent> DiskReports() const { return reports_.events("installer_disk_confirm"); }
  // The report joins to channel and app: the configuration's 17 common keys are all there, and
  // the choice's own keys stand over them (its "disk_strategy" is not the configuration's).
  static void ExpectDiskReport(const std::map<std::string, std::string>& params, GConfig& config,
                               const std::map<std::string, std::string>& own) {
    corvane_report::ReportParams common;
    FillInstallerCommonParams(config, common);
    ASSERT_EQ(common.size(), 17u);
    EXPECT_NE(common.at("disk_strategy"), own.at("disk_strategy"));
    std::map<std::string, std::string> expected(common.begin(), common.end());
    for (const auto& [key, value] : own) expected[key] = value;
    EXPECT_EQ(params, expected);
    EXPECT_EQ(params.at("channel_id"), std::to_string(config.config.channel_id.value_or(2000)));
  }

  // C: system hard disk with 50 GB, D: solid-state with 30 GB.
  std::vector<DiskInfo> drives_ = {{L"C:/", 500 * kGB, 50 * kGB, true, false, false, false},
                                   {L"D:/", 250 * kGB, 30 * kGB, false, true, false, false}};
  std::optional<std::string> reply_;
  SuitableDisk automatic_{L'F', 3, 40960, 2};
  SuitableDisk found_{L'?', 0, 0, 0};
  std::vector<std::string> asked_for_;
  std::vector<uint64_t> required_;
  std::vector<wchar_t> named_;
  test::ReportCapture reports_;
  test::ScratchDir scratch_{L"dirs"};
};

TEST_F(FolderChoiceTest, BestFixedDriveForTheAppsNeed) {
  auto config = Config({L"--app-id=com.a.game"});
  config->InitDefaultDirectory();
  EXPECT_EQ(asked_for_, std::vector<std::string>{"com.a.game"});
  EXPECT_EQ(required_, std::vector<uint64_t>{21474836480});  // no reply: 20 GiB
  ASSERT_EQ(config->disk_list.size(), 2u);
  EXPECT_EQ(config->disk_list[0].Root, L"D:/");  // both have enough; the solid-state drive wins
  EXPECT_EQ(config->install_dir, L"D:\\Program Files\\Pelkrow\\Corvane");
  EXPECT_EQ(config->data_dir, L"D:\\Program Files\\Pelkrow\\CorvaneData");
  EXPECT_EQ(config->component_dir, L"D:\\Program Files\\Pelkrow\\CorvaneData\\Component");
  EXPECT_TRUE(DiskReports().empty());

  // An empty answer is asked again on the next refresh; a real one only once.
  reply_ = SpaceReply(R"({"disk_space_required":40000000000})");
  config->RefreshDiskList();
  EXPECT_EQ(config->disk_space_required, 40000000000);
  EXPECT_EQ(config->disk_list[0].Root, L"C:/");  // only C has 40 GB
  EXPECT_TRUE(config->disk_list[0].Enough);
  EXPECT_FALSE(config->disk_list[1].Enough);
  reply_ = SpaceReply(R"({"disk_space_required":1})");
  config->RefreshDiskList();
  EXPECT_EQ(asked_for_.size(), 2u);
  EXPECT_EQ(required_.back(), 40000000000u);

  // No drive qualifies: drive C.
  drives_.clear();
  auto empty = Config({});
  empty->InitDefaultDirectory();
  EXPECT_EQ(asked_for_.back(), "");
  EXPECT_EQ(empty->install_dir, L"C:\\Program Files\\Pelkrow\\Corvane");
}

TEST_F(FolderChoiceTest, DiskListOrder) {
  drives_ = {
      {L"C:/", 0, 90 * kGB, true, false, false, false},  {L"E:/", 0, 60 * kGB, false, true, true, false},
      {L"F:/", 0, 50 * kGB, false, true, false, false},  {L"G:/", 0, 70 * kGB, false, true, false, false},
      {L"H:/", 0, 10 * kGB, false, true, false, false},
  };
  reply_ = SpaceReply(R"({"disk_space_required":20000000000})");
  auto config = Config({});
  config->RefreshDiskList();
  std::wstring order;
  for (const auto& info : config->disk_list) order += info.Root[0];
  EXPECT_EQ(order, L"GFECH");  // enough, then solid-state, then not USB, then more free bytes

  // A negative need read from the gateway is met by every drive rather than by none.
  reply_ = SpaceReply(R"({"disk_space_required":-5})");
  auto negative = Config({});
  negative->RefreshDiskList();
  EXPECT_EQ(negative->disk_space_required, -5);
  EXPECT_EQ(required_.back(), 0u);
  for (const auto& info : negative->disk_list) EXPECT_TRUE(info.Enough);
}

TEST_F(FolderChoiceTest, ExplicitInstallDirectoryOnAKnownDrive) {
  const fs::path games = scratch_ / L"games";
  std::wstring option = games.wstring();
  for (auto& c : option) c = c == L'\\' ? L'/' : c;
  option[0] = static_cast<wchar_t>(towlower(option[0]));
  option += L"/";
  const wchar_t letter = static_cast<wchar_t>(towupper(option[0]));
  found_ = {letter, 10, 1024, 1};

  auto config = Config({L"--install-directory=" + option});
  config->InitDefaultDirectory();
  EXPECT_EQ(named_, std::vector<wchar_t>{letter});
  EXPECT_EQ(config->install_dir, NormalizeDirectory(option));
  EXPECT_EQ(config->install_dir.back(), L's');
  EXPECT_TRUE(fs::is_directory(games));  // created by the usability test
  EXPECT_EQ(config->data_dir, DataFolderFor(letter));
  EXPECT_EQ(config->default_drive_root, DriveListRoot(letter));
  EXPECT_TRUE(asked_for_.empty());

  const auto reports = DiskReports();
  ASSERT_EQ(reports.size(), 1u);
  const std::map<std::string, std::string> expected = {
      {"disk_type", "2"},
      {"disk_id", "F"},
      {"disk_strategy", "3"},
      {"disk_free_size", "42949672960"},  // 40960 MiB in bytes
      {"disk_type_actual", "1"},
      {"disk_id_actual", std::string(1, static_cast<char>(letter))},
      {"disk_free_size_actual", "1073741824"},
      {"cmd_line_install_directory", WideToUtf8(option)},
  };
  ExpectDiskReport(reports[0].params, *config, expected);
}

// The silent install's folder is made, and named from then on (where the set-up writes, what
// the uninstall entry registers), as its path reads: "inst." is "inst", and a folder named
// "inst." that no path reaches is never made. A device's name at any level is no folder: nothing
// is made, and the default folder serves.
TEST_F(FolderChoiceTest, ExplicitInstallDirectoryAsItsPathReads) {
  const std::wstring top = scratch_.wpath();
  found_ = {static_cast<wchar_t>(towupper(top[0])), 10, 1024, 1};
  auto dotted = Config({L"--install-directory=" + top + L"\\inst."});
  dotted->InitDefaultDirectory();
  EXPECT_EQ(dotted->install_dir, top + L"\\inst");
  for (const std::wstring& device : {top + L"\\inst3\\NUL", top + L"\\NUL\\inst"}) {
    auto refused = Config({L"--install-directory=" + device});
    refused->InitDefaultDirectory();
    EXPECT_EQ(refused->install_dir, InstallFolderFor(found_.disk)) << WideToUtf8(device);
  }
  base::HeldFolderChain held;
  ASSERT_EQ(held.Open(top, {}, false), 0u);
  EXPECT_EQ(held.List(), std::vector<std::wstring>{L"inst"});

  // The download folder the user named likewise.
  std::wstring made;
  EXPECT_TRUE(IsDirectoryUsable(top + L"\\dl.", &base::HoldNamedFolder, nullptr, &made));
  EXPECT_EQ(made, top + L"\\dl");
  EXPECT_EQ(ValidDirectoryOr(top + L"\\dl2.", L"X:\\fallback"), top + L"\\dl2");
  EXPECT_EQ(ValidDirectoryOr(top + L"\\dl3\\CON.txt", L"X:\\fallback"), L"X:\\fallback");
  held.Release();  // listed afresh: a listing through a handle need not see what was made since
  ASSERT_EQ(held.Open(top, {}, false), 0u);
  std::vector<std::wstring> names = held.List();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"dl", L"dl2", L"inst"}));
}

TEST_F(FolderChoiceTest, ExplicitDirectoryThatCannotBeUsed) {
  // A relative folder keeps the derived one and takes the automatic drive, even when a drive
  // of its first letter exists.
  found_ = {L'G', 10, 1024, 1};
  auto relative = Config({L"--install-directory=games"});
  relative->InitDefaultDirectory();
  EXPECT_EQ(named_.back(), L'G');
  EXPECT_EQ(relative->install_dir, L"F:\\Program Files\\Pelkrow\\Corvane");
  EXPECT_EQ(relative->data_dir, L"F:\\Program Files\\Pelkrow\\CorvaneData");

  // A named drive the probe does not know: the automatic choice, and the report says so.
  found_ = {L'?', 0, 0, 0};
  auto unknown = Config({L"--install-directory=Q:"});
  unknown->InitDefaultDirectory();
  EXPECT_EQ(unknown->install_dir, L"F:\\Program Files\\Pelkrow\\Corvane");
  const auto reports = DiskReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].params.at("disk_id_actual"), "Q");
  EXPECT_EQ(reports[1].params.at("disk_type_actual"), "0");
  EXPECT_EQ(reports[1].params.at("disk_free_size_actual"), "0");
  EXPECT_EQ(reports[1].params.at("cmd_line_install_directory"), "Q:");
}

// The automatic choice passes over a drive whose "Program Files" a user made or others may
// change, as it passes over a full one; the system's own, owned by TrustedInstaller, is used.
TEST_F(FolderChoiceTest, DriveWhoseProgramFilesIsNotTrustedIsSkipped) {
  // Only C has the space; Q is a drive with nothing on it yet (its folders would be made).
  drives_ = {{L"C:/", 500 * kGB, 50 * kGB, true, false, false, false},
             {L"Q:/", 250 * kGB, 30 * kGB, false, true, false, false}};
  reply_ = SpaceReply(R"({"disk_space_required":40000000000})");
  automatic_ = {L'C', 3, 40960, 2};
  const std::wstring program_files = L"C:\\Program Files";
  using Entries = std::optional<std::vector<base::AccessEntry>>;
  const struct {
    const char* what;
    std::wstring owner;
    Entries entries;
    wchar_t expected;
  } cases[] = {
      {"the system's, owned by TrustedInstaller", test::kTrustedInstaller, test::ProgramFilesEntries(), L'C'},
      {"made by a user", test::kSomeUser, test::ProgramFilesEntries(), L'Q'},
      {"others may rename it", test::kAdmins,
       std::vector<base::AccessEntry>{{test::kAdmins, FILE_ALL_ACCESS, false},
                                      {test::kAuthenticatedUsers, 0x1301bf, false}},
       L'Q'},
  };
  for (const auto& c : cases) {
    test::RecordingFolders folders;
    folders.owners[test::Key(program_files)] = c.owner;
    folders.entries[test::Key(program_files)] = c.entries;
    for (const wchar_t* sdk : {L"--install-by-sdk=0", L"--install-by-sdk=1"}) {
      auto config = Config({L"--app-id=com.a.game", sdk});
      config->InitDefaultDirectory();
      EXPECT_EQ(config->install_dir, InstallFolderFor(c.expected)) << c.what << " " << WideToUtf8(sdk);
      EXPECT_EQ(config->data_dir, DataFolderFor(c.expected)) << c.what << " " << WideToUtf8(sdk);
      // The drive chosen, not the list's first: the install-to-disk report compares with it.
      EXPECT_EQ(config->default_drive_root, DriveListRoot(c.expected)) << c.what << " " << WideToUtf8(sdk);
    }
  }
}

// Elevated, a drive that can be carried away (removable media, or a disk on a USB bus) is dropped
// by the automatic choice whatever its program folders say, as one others may change is; a folder
// option on it is not used (nothing is made there) and the default folder on another drive is; a download folder
// on it keeps its allowance. Not elevated nothing changes.
TEST_F(FolderChoiceTest, RemovableDrivesWhenElevated) {
  // Only C has the space; Q is a drive with nothing on it yet (nothing there is judged).
  drives_ = {{L"C:/", 500 * kGB, 50 * kGB, true, false, false, false},
             {L"Q:/", 250 * kGB, 30 * kGB, false, true, false, false}};
  reply_ = SpaceReply(R"({"disk_space_required":40000000000})");
  automatic_ = {L'C', 3, 40960, 2};
  const std::wstring scratch_root = base::FolderLevels(scratch_.wpath()).front();
  const fs::path games = scratch_ / L"removable" / L"games";
  const fs::path downloads = scratch_ / L"removable" / L"downloads";
  found_ = {static_cast<wchar_t>(towupper(games.wstring()[0])), 10, 1024, 1};
  for (const bool usb_bus : {false, true}) {
    for (const bool elevated : {true, false}) {
      const std::string what = std::string(usb_bus ? "a USB disk" : "removable media") +
                               (elevated ? ", elevated" : ", not elevated");
      base::RemoveTreeNoFollow((scratch_ / L"removable").wstring());
      test::RecordingFolders folders;
      folders.elevated = elevated;
      if (usb_bus) {
        folders.volume_bus = 7;  // every volume: Q has nothing to judge yet
      } else {
        folders.removable_volumes = {test::Key(L"C:\\"), test::Key(scratch_root)};
      }
      for (const wchar_t* sdk : {L"--install-by-sdk=0", L"--install-by-sdk=1"}) {
        auto config = Config({L"--app-id=com.a.game", sdk});
        config->InitDefaultDirectory();
        const wchar_t expected = elevated ? L'Q' : L'C';
        EXPECT_EQ(config->install_dir, InstallFolderFor(expected)) << what << " " << WideToUtf8(sdk);
        EXPECT_EQ(config->data_dir, DataFolderFor(expected)) << what << " " << WideToUtf8(sdk);
      }
      auto config = Config({L"--install-directory=" + games.wstring(), L"--download-directory=" + downloads.wstring()});
      config->InitDefaultDirectory();
      // The option's drive is the suitable disk's pick, but removable: the automatic choice's instead.
      EXPECT_EQ(config->install_dir, elevated ? InstallFolderFor(L'Q') : games.wstring()) << what;
      EXPECT_EQ(fs::exists(games), !elevated) << what << ": made only when used";
      EXPECT_EQ(config->component_dir, downloads.wstring()) << what << ": the download folder's allowance";
    }
  }
}

// A folder option the rule refuses (a link above it) is neither made nor swapped for the default:
// it stays, and the install stops on it.
TEST_F(FolderChoiceTest, ExplicitDirectoryThroughALinkIsRefused) {
  const fs::path link = scratch_ / L"link";
  const fs::path games = link / L"games";
  fs::create_directories(link);
  found_ = {static_cast<wchar_t>(towupper(games.wstring()[0])), 10, 1024, 1};
  auto as_link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
    return test::Key(path) == test::Key(link.wstring()) ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
  });
  auto config = Config({L"--install-directory=" + games.wstring()});
  config->InitDefaultDirectory();
  EXPECT_EQ(config->install_dir, games.wstring());
  EXPECT_FALSE(fs::exists(games)) << "made through the link";
  base::ScopedHandle held;
  EXPECT_EQ(base::PrepareProductFolder(ChosenInstallFolder(config->install_dir), config->install_dir,
                                       base::FolderRights::kProgramFiles, &held),
            static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
}

// Elevated, the programs of the install folder are named in commands every account runs: a folder
// option that others may change (a level, the user's own, a volume without access lists) is
// unusable, and the default folder is used, as for a folder that cannot be made; the install
// stage refuses it too. Not elevated, it is the user's choice.
TEST_F(FolderChoiceTest, ExplicitDirectoryOthersMayChange) {
  const fs::path parent = scratch_ / L"shared";
  const fs::path games = parent / L"games";
  found_ = {static_cast<wchar_t>(towupper(games.wstring()[0])), 10, 1024, 1};
  const std::vector<base::AccessEntry> modify = {{test::kAdmins, FILE_ALL_ACCESS, false},
                                                 {test::kAuthenticatedUsers, 0x1301bf, false}};
  const struct {
    const char* what;
    std::wstring owner;
    std::vector<base::AccessEntry> entries;
    std::optional<DWORD> volume_flags;
    bool elevated;
    bool used;
    DWORD prepared;
  } cases[] = {
      {"others may rename it, elevated", test::kAdmins, modify, std::nullopt, true, false, ERROR_INVALID_ACL},
      {"the user's own, elevated", test::kDesktopUser, test::ProgramFilesEntries(), std::nullopt, true, false,
       ERROR_INVALID_OWNER},
      {"a volume without access lists, elevated", test::kAdmins, test::ProgramFilesEntries(), 0x06, true, false,
       ERROR_INVALID_ACL},
      {"others may rename it, not elevated", test::kAdmins, modify, std::nullopt, false, true, ERROR_SUCCESS},
      {"the user's own, not elevated", test::kDesktopUser, test::ProgramFilesEntries(), std::nullopt, false, true,
       ERROR_SUCCESS},
      {"the administrators', elevated", test::kAdmins, test::ProgramFilesEntries(), std::nullopt, true, true,
       ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    base::RemoveTreeNoFollow(parent.wstring());
    fs::create_directories(parent);
    test::RecordingFolders folders;
    folders.elevated = c.elevated;
    folders.volume_flags = c.volume_flags;
    folders.owners[test::Key(parent.wstring())] = c.owner;
    folders.entries[test::Key(parent.wstring())] = c.entries;
    auto config = Config({L"--install-directory=" + games.wstring()});
    config->InitDefaultDirectory();
    EXPECT_EQ(config->install_dir, c.used ? games.wstring() : InstallFolderFor(found_.disk)) << c.what;
    EXPECT_EQ(fs::exists(games), c.used) << c.what << ": made only when used";
    base::ScopedHandle held;
    EXPECT_EQ(base::PrepareProductFolder(ChosenInstallFolder(games.wstring()), games.wstring(),
                                         base::FolderRights::kProgramFiles, &held),
              c.prepared)
        << c.what;
  }
}

// Elevated, a share named on the command line (in any of its forms) is refused before anything is
// opened there: its server would answer for owners and lists as it likes, serve its own set-up
// programs, and learn the administrator's logon from the asking. The install and download
// folders are the defaults.
TEST_F(FolderChoiceTest, SharesAreRefusedWhenElevated) {
  test::RecordingFolders folders;  // elevated
  for (const std::wstring share : {L"\\\\fileserver\\share\\Corvane", L"//fileserver/share/Corvane",
                                   L"\\\\?\\UNC\\fileserver\\share\\Corvane"}) {
    base::TrustVerdict verdict;
    EXPECT_FALSE(IsDirectoryUsable(NormalizeDirectory(share), &base::HoldChosenFolder, &verdict)) << WideToUtf8(share);
    EXPECT_EQ(verdict.fault, base::TrustFault::kNotLocal) << WideToUtf8(share);
    auto config = Config({L"--install-directory=" + share, L"--download-directory=" + share + L"\\dl"});
    config->InitDefaultDirectory();
    EXPECT_EQ(config->install_dir, InstallFolderFor(automatic_.disk)) << WideToUtf8(share);
    EXPECT_EQ(config->data_dir, DataFolderFor(automatic_.disk)) << WideToUtf8(share);
    EXPECT_EQ(config->component_dir, DataFolderFor(automatic_.disk) + L"\\Component") << WideToUtf8(share);
  }
}

TEST_F(FolderChoiceTest, SdkInstallReportsTheAutomaticChoiceOnly) {
  const fs::path downloads = scratch_ / L"dl";
  auto config = Config({L"--install-by-sdk=1", L"--download-directory=" + downloads.wstring() + L"\\.\\x\\..\\"});
  config->InitDefaultDirectory();
  EXPECT_TRUE(named_.empty());
  EXPECT_TRUE(asked_for_.empty());
  EXPECT_EQ(config->install_dir, L"F:\\Program Files\\Pelkrow\\Corvane");
  EXPECT_EQ(config->default_drive_root, L"F:/");
  EXPECT_EQ(config->component_dir, downloads.wstring());
  const auto reports = DiskReports();
  ASSERT_EQ(reports.size(), 1u);
  const std::map<std::string, std::string> expected = {
      {"disk_type", "2"}, {"disk_id", "F"}, {"disk_strategy", "3"}, {"disk_free_size", "42949672960"}};
  ExpectDiskReport(reports[0].params, *config, expected);

  // An unusable download folder leaves the derived component folder.
  auto bad = Config({L"--install-by-sdk=1", L"--download-directory=relative\\dl"});
  bad->InitDefaultDirectory();
  EXPECT_EQ(bad->component_dir, L"F:\\Program Files\\Pelkrow\\CorvaneData\\Component");
}

// Purpose: the app and the drive list as the window's thread changes them reach a reader on another thread whole, each pair from one change.
TEST_F(FolderChoiceTest, ChangesReachOtherThreadsWhole) {
  auto config = Config({});
  // Long enough that a torn read would show in the heap, not in a string's inline buffer.
  const std::string first(200, 'a'), second(300, 'b');
  const std::vector<DiskInfo> one = {drives_[0]}, two = {drives_[1], drives_[0]};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done || reads == 0) {
      const GConfig::AppIdentity app = config->GetAppIdentity();
      const bool whole_app = (app.display_name.empty() && app.app_type == 0) ||
                             (app.display_name == first && app.app_type == 1) ||
                             (app.display_name == second && app.app_type == 2);
      const bool whole_id = app.app_id.empty() || app.app_id == first || app.app_id == second;
      const std::vector<DiskInfo> list = config->GetDiskList();
      const bool whole_list = list.empty() || (list.size() == 1 && list[0].Root == L"C:/") ||
                              (list.size() == 2 && list[0].Root == L"D:/" && list[1].Root == L"C:/");
      if (!whole_app || !whole_id || !whole_list) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const bool odd = i % 2 != 0;
    config->SetAppDetail(odd ? first : second, odd ? 1 : 2);
    config->SetAppId(odd ? first : second);
    config->SetDiskList(odd ? one : two);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // The drive facts refresh goes through the same owner, sorted, without asking the gateway.
  config->RefreshDriveFacts();
  ASSERT_EQ(config->GetDiskList().size(), 2u);
  EXPECT_TRUE(asked_for_.empty());
}

TEST(AppDiskSpace, FromTheFirstAppsExtInfo) {
  struct Case {
    std::string text;
    int64_t bytes;
  };
  const std::vector<Case> cases = {
      {SpaceReply(R"({"disk_space_required":5368709120})"), 5368709120},
      {R"({"apps":{"b":{"ext_info":"{\"disk_space_required\":7}"},"c":{}}})", 7},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":3.5}"}]})", 3},
      {R"({"apps":[{"ext_info":"{\"other\":1}"}]})", 21474836480},
      {R"({"apps":[{"ext_info":"{\"disk_space_required\":\"5\"}"}]})", 21474836480},
      {R"({"apps":[{"ext_info":{"disk_space_required":5}}]})", 21474836480},
      {R"({"apps":[{"ext_info":"not json"}]})", 21474836480},
      {R"({"apps":[1]})", 21474836480},
      {R"({"apps":[]})", 21474836480},
      {R"({"apps":{}})", 21474836480},
      {R"({"apps":null})", 21474836480},
      {R"({"apps":"x"})", 21474836480},
      {R"({"other":1})", 21474836480},
      {"", 21474836480},
      {"[1]", 21474836480},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAppDiskSpace(c.text), c.bytes) << c.text;
}

TEST(Directories, NormaliseAndUsability) {
  const std::vector<std::pair<std::wstring, std::wstring>> normalised = {
      {L"e:/games/", L"e:\\games"},       {L"D:", L"D:\\"},         {L"D:/", L"D:\\"},
      {L"C:\\a\\.\\b\\..\\c\\\\", L"C:\\a\\c"}, {L"games", L"games"}, {L"\\\\srv\\share\\x\\", L"\\\\srv\\share\\x"},
  };
  for (const auto& [in, out] : normalised) EXPECT_EQ(NormalizeDirectory(in), out) << WideToUtf8(in);

  test::ScratchDir scratch(L"use");
  const fs::path file = scratch / L"file.txt";
  test::WriteFileBytes(file, "x");
  const fs::path deep = scratch / L"a" / L"b";
  EXPECT_TRUE(IsDirectoryUsable(scratch.wpath(), &base::HoldChosenFolder));
  EXPECT_FALSE(IsDirectoryUsable(file.wstring(), &base::HoldChosenFolder));  // an existing file is no folder
  EXPECT_EQ(ValidDirectoryOr(file.wstring(), L"X:\\fallback"), L"X:\\fallback");
  {
    // What is missing is made with the program folders' rights given at creation, not the
    // drive root's.
    test::RecordingFolders folders;
    EXPECT_TRUE(IsDirectoryUsable(deep.wstring(), &base::HoldChosenFolder));
    EXPECT_EQ(folders.MadeWith((scratch / L"a").wstring()), test::kProgramFiles);
    EXPECT_EQ(folders.MadeWith(deep.wstring()), test::kProgramFiles);
  }
  EXPECT_TRUE(fs::is_directory(deep));
  {
    // A link standing at the name is no install folder, whatever it points to.
    auto link = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
      return fs::path(path) == deep ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
    });
    EXPECT_FALSE(IsDirectoryUsable(deep.wstring(), &base::HoldChosenFolder));
    EXPECT_EQ(ValidDirectoryOr(deep.wstring(), L"X:\\fallback"), L"X:\\fallback");
  }
  const wchar_t drive[] = {scratch.wpath()[0], L':', 0};
  for (const std::wstring& refused : {std::wstring(), std::wstring(L"relative\\x"), std::wstring(L"\\rooted\\only"),
                                     std::wstring(drive), std::wstring(drive) + L"relative"}) {
    EXPECT_FALSE(IsDirectoryUsable(refused, &base::HoldChosenFolder)) << WideToUtf8(refused);
  }
  EXPECT_EQ(ValidDirectoryOr(L"relative", L"X:\\fallback"), L"X:\\fallback");
  EXPECT_EQ(ValidDirectoryOr(std::wstring(drive), L"X:\\fallback"), std::wstring(drive) + L"\\");  // "D:" is "D:\"
}

TEST(Directories, DiskInfoText) {
  const std::vector<DiskInfo> list = {{L"C:/", 100, 40, true, false, false, true},
                                      {L"D:/", 9, 8, false, true, true, false}};
  EXPECT_EQ(DiskInfoListToString(list),
            "[Root:C:/][Total:100][Free:40][System:Y][SSD:N][USB:N][Enough:Y] | "
            "[Root:D:/][Total:9][Free:8][System:N][SSD:Y][USB:Y][Enough:N]");
  EXPECT_EQ(DiskInfoListToString({}), "");
}

}  // namespace
