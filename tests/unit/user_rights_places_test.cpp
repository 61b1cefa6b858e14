// Every file operation of the elevated process in the user's own places runs with the user's
// rights: at each place the thread's token is recorded as the scope takes it (impersonating,
// Administrators for deny only, medium integrity asked for), and after each operation the
// thread acts as itself again. Under Wine every process is elevated, as the installer is.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/admin_folder.h"
#include "base/user_rights.h"
#include "engine_test_support.h"
#include "integration/shell_link.h"
#include "portable/feedback/diagnosis.h"
#include "portable/feedback/diagnosis_upload.h"
#include "portable/sqlite/core/sqlite_database.h"
#include "product/folders.h"
#include "product/multi_inst.h"
#include "report/storage.h"
#include "report/utils/seq_id_generator.h"
#include "report/utils/tavrixutils.h"
#include "scratch.h"
#include "thread_rights.h"
#include "tool/self_update.h"

namespace fs = std::filesystem;

namespace {

// One entry per user's-rights scope entered: the thread's rights read when the Entered seam fired,
// with the integrity RID that the scope reported alongside them.
struct Taken {
  test::ThreadRights rights;
  DWORD integrity_rid = 0;
};

// Collects entries keyed by place name. The mutex lets Add run on any thread that enters a scope
// while Take runs on the test's thread.
class Recorder {
 public:
  void Add(const char* place, DWORD rid) {
    // The rights are read on the thread that fired the seam and before taking the lock, so the
    // entry holds the calling thread's token; the lock guards only the map.
    const test::ThreadRights rights = test::ReadThreadRights();
    std::lock_guard lock(mutex_);
    taken_[place].push_back({rights, rid});
  }
  // Hands back everything since the last Take and leaves the map empty, so each table row is
  // judged only on the scopes its own run entered.
  std::map<std::string, std::vector<Taken>> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(taken_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<Taken>> taken_;
};

struct Place {
  const char* what;
  std::set<std::string> places;  // the scopes the operation must enter
  // Receives a fresh scratch folder per row; rows that write outside it clean up their own
  // folders.
  std::function<void(const fs::path& scratch)> run;
};

TEST(UserRightsPlaces, EveryOperationInTheUsersPlacesRunsWithTheUsersRights) {
  // IF NOT EXISTS lets the same schema run against a file that already holds the table.
  const char kCreate[] = "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY AUTOINCREMENT,k TEXT)";
  const std::vector<Place> table = {
      {"database wrapper: open, statement, close",
       {"database open", "database prepare", "database statement", "database close"},
       [&](const fs::path& scratch) {
         SqliteDatabase db;
         db.Initialize((scratch / L"db" / L"a.db").wstring(), kCreate);
         ASSERT_TRUE(db.is_open());
         static DatabaseOperationFlags flags;  // once made, a flag stays listed for the process
         // The insert runs inside the operation callback; the test expects true, and the listed
         // database places must have been entered on the way.
         EXPECT_TRUE(RunDatabaseOperation(flags, kDbOpReplace, db.path(), "INSERT", [&] {
           db.database()->exec("INSERT INTO t(k) VALUES('a')");
         }));
       }},
      {"database failure report: the file read for its copy",
       {"database copy read"},
       [&](const fs::path& scratch) {
         // Points the database logs place at the scratch folder with a "logs" subfolder, so the
         // copy of b.db is expected at scratch/logs/b.db.log, as checked below.
         auto logs = DatabaseLogsPlaceSeam().Override([scratch] { return DatabaseLogsPlace{scratch.wstring(), L"logs"}; });
         FreshDatabaseReports fresh;
         {
           SqliteDatabase db;
           db.Initialize((scratch / L"b.db").wstring(), kCreate);
         }
         ReportOnceImpl(kDbOpReplace, (scratch / L"b.db").wstring(), "boom", "SQL");
         EXPECT_TRUE(fs::exists(scratch / L"logs" / L"b.db.log"));
       }},
      {"telemetry queue: open, delete, batch, load, close",
       {"telemetry queue open", "telemetry queue delete", "telemetry queue batch", "telemetry queue load",
        "telemetry queue close"},
       [&](const fs::path& scratch) {
         TavrixConfig config;
         config.app_key = "rightsqueue";
         tavrix::RequestStorage storage([](const std::string&, tavrix::EventMap) { return nullptr; });
         fs::create_directories(scratch / L"q");
         ASSERT_TRUE(storage.Init((scratch / L"q").string(), config));
         // Deleting request 1 from a fresh queue is only there to pass through the delete scope.
         storage.DeleteRequest(1);
         {
           tavrix::RequestStorage::Batch batch(storage);
         }
         tavrix::RequestList out;
         storage.LoadPendingRequests(out);
       }},
      {"telemetry ini files: read and write",
       {"telemetry ini read", "telemetry ini write"},
       [&](const fs::path& scratch) {
         const std::wstring file = (scratch / L"c.ini").wstring();
         tavrix::IniCache::Instance().Increment(file, L"s", L"k");
         // Increment goes through the cache; only after Flush does the existence check show the
         // write took place.
         tavrix::IniCache::Instance().Flush();
         EXPECT_TRUE(fs::exists(file));
       }},
      {"device profile: checked, made, read and written",
       {"device profile"},
       [&](const fs::path& scratch) {
         uint8_t id[16] = {};
         // Only a MAC address is given; the other two hardware ids are empty optionals. The
         // profile is expected under scratch/Pelkrow/tavrix/GlobalMgr.db.
         VLMacID::CSeqIDGenerator().Generate(VLMacID::HardwareIds{"00155d010203", std::nullopt, std::nullopt},
                                             scratch.wstring(), id);
         EXPECT_TRUE(fs::exists(scratch / L"Pelkrow" / L"tavrix" / L"GlobalMgr.db"));
       }},
      {"product folders in the app data",
       {"app data folder"},
       [&](const fs::path&) {
         MultiInst m;
         m.InitWithExePath(L"CorvaneRightsTest", L"C:\\Program Files\\Pelkrow\\Corvane\\CorvaneInstaller.exe");
         // This row gets no scratch folder; the subfolder lands in the user's real app data, hence
         // the removal below.
         const std::wstring db = m.GetAppDataSubDir(kAppDataDb, true);
         EXPECT_TRUE(fs::is_directory(db)) << fs::path(db).string();
         std::error_code ec;
         // Removes the parent of the database subfolder, the product folder made for this test's
         // product name.
         fs::remove_all(fs::path(db).parent_path(), ec);  // this test's own product folder
       }},
      {"diagnosis pack: its folder and the sources in the user's places",
       {"diagnosis pack folder", "diagnosis event logs", "diagnosis collect"},
       [&](const fs::path& scratch) {
         fs::create_directories(scratch / L"temp");
         fs::create_directories(scratch / L"menu");
         std::FILE* log = _wfopen((scratch / L"menu" / L"context_menu.log").c_str(), L"wb");
         ASSERT_NE(log, nullptr);
         std::fputs("menu", log);
         std::fclose(log);
         auto sources = diagnosis::g_source_folders.Override([scratch] {
           diagnosis::SourceFolders folders;
           folders.product_temp = (scratch / L"temp").wstring();
           folders.system_temp = (scratch / L"temp").wstring();
           folders.context_menu_dir = (scratch / L"menu").wstring();
           return folders;
         });
         auto no_events = diagnosis::g_event_log_export.Override(
             [](const std::wstring&, const std::wstring&, const std::wstring&) { return 1u; });
         std::vector<std::wstring> packed;
         // The staging callback only records the names of the staged files.
         diagnosis::CollectDiagnosis((scratch / L"pack" / L"d.7z").wstring(), {},
                                     [&](const std::vector<diagnosis::StagedFile>& files, HANDLE) {
                                       for (const auto& f : files) packed.push_back(f.name);
                                       return false;
                                     });
         EXPECT_NE(std::find(packed.begin(), packed.end(), L"[context_menu]context_menu.log"), packed.end());
       }},
      {"diagnosis pack: opened again for its upload",
       {"diagnosis pack read"},
       [&](const fs::path& scratch) {
         std::FILE* pack = _wfopen((scratch / L"d.7z").c_str(), L"wb");
         ASSERT_NE(pack, nullptr);
         std::fclose(pack);
         // A remote path of another form: the pack is opened, then nothing is sent.
         EXPECT_FALSE(diagnosis::Upload("elsewhere", (scratch / L"d.7z").wstring()));
       }},
      {"temp clean-up at start: the install resources and the downloaded installers",
       {"temp clean-up"},
       [&](const fs::path& scratch) {
         const fs::path product = scratch / L"temp" / L"Pelkrow" / L"Corvane";
         const fs::path update = product / L"install_update" / L"0123456789abcdef0123456789abcdef.0123456789abcdef0123456789abcdef";
         fs::create_directories(product / L"install-resources");
         fs::create_directories(update);
         // TEMP points into scratch, so the clean-ups look for the product folders built above.
         test::ScopedTempEnv temp((scratch / L"temp").wstring());
         // The program data's part is the administrators' and not this row's.
         base::FolderSecurityOps ops = base::FolderSecurityOps::System();
         // With elevated reported as false, the folder security operations take the non-elevated
         // path for this row.
         ops.elevated = [] { return false; };
         auto temp_only = base::g_folder_security.Override(ops);
         // Both start-up clean-ups run; the two checks together expect the resources folder and
         // the update folder gone.
         RemoveTempInstallResources();
         RemoveRunLeftovers();
         EXPECT_FALSE(fs::exists(product / L"install-resources"));
         EXPECT_FALSE(fs::exists(update));
       }},
      {"desktop link",
       {"desktop link"},
       [&](const fs::path& scratch) {
         // Shell links need an initialized COM apartment. The inner block ends the override before
         // the CoUninitialize that pairs with this call.
         ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
         {
           auto folder = g_link_folder_query.Override(
               [scratch](int) { return std::optional<std::wstring>(scratch.wstring()); });
           ShellLinkSpec spec;
           spec.target = L"C:\\Program Files\\Corvane\\store.exe";
           spec.link_path = L"Store.lnk";
           EXPECT_TRUE(CreateDesktopShortcut(spec));
           EXPECT_TRUE(fs::exists(scratch / L"Store.lnk"));
         }
         ::CoUninitialize();
       }},
      {"self-update pictures",
       {"self-update pictures"},
       [&](const fs::path&) {
         // The app id set here must match the one passed to GetInstallerResPath below for the logo
         // path to be found.
         test::ScopedGConfig config;
         config->config.app_id = "com.example.rights";
         // Every skin picture asked for comes back as the same three bytes.
         auto skin = SkinPictureSeam().Override([](const std::wstring&, size_t) {
           return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{'p', 'n', 'g'});
         });
         ReleaseResourceForSelfUpdate();
         std::wstring logo = GetInstallerResPath("com.example.rights", "img\\app_logo.png");
         EXPECT_TRUE(fs::exists(logo)) << fs::path(logo).string();
         std::error_code ec;
         // Removes two levels above the logo: its img folder and that folder's parent.
         fs::remove_all(fs::path(logo).parent_path().parent_path(), ec);
       }},
  };

  Recorder recorder;
  // Every scope entered during the loop reports its place and integrity RID to the recorder.
  auto record = base::UserRightsSeams::Entered().Override(
      [&](const char* place, DWORD rid) { recorder.Add(place, rid); });
  for (const Place& row : table) {
    SCOPED_TRACE(row.what);
    // A new scratch folder for each row keeps files from one row out of the next.
    test::ScratchDir scratch{L"rights"};
    row.run(scratch.path());
    // Checked on the test's own thread after the row's run returns.
    EXPECT_FALSE(test::ReadThreadRights().impersonating) << "the thread still acts with the user's rights after it";
    // Any place entered but not listed in the row is taken here and never checked.
    const auto taken = recorder.Take();
    // Each listed place needs at least one entry, and every entry at it must pass all three
    // checks. For example, three entries at "database statement" are each checked, and one missing
    // place fails once and moves on to the next.
    for (const std::string& place : row.places) {
      const auto found = taken.find(place);
      if (found == taken.end()) {
        ADD_FAILURE() << "no user's rights at " << place;
        continue;
      }
      for (const Taken& t : found->second) {
        EXPECT_TRUE(t.rights.impersonating) << place;
        EXPECT_TRUE(t.rights.administrators_deny_only) << place;
        // The integrity RID comes from the scope's report, not from reading the thread.
        EXPECT_EQ(t.integrity_rid, static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID)) << place;
      }
    }
  }
}

}  // namespace
