// The diagnosis report against real stand-in processes, the collection's source rules, link
// handling and size bounds, and the upload to a loopback gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "base/admin_folder.h"
#include "base/entry_guard.h"
#include "base/no_follow_tree.h"
#include "base/report_port.h"
#include "base/system_helpers.h"
#include "base/user_rights.h"
#include "data/gateway_hosts.h"
#include "helper_process.h"
#include "log/logger.h"
#include "loopback_server.h"
#include "portable/feedback/diagnosis.h"
#include "portable/feedback/diagnosis_files.h"
#include "portable/feedback/diagnosis_report.h"
#include "portable/feedback/diagnosis_upload.h"
#include "probe/diagnosis_facts.h"
#include "probe/process_sampler.h"
#include "../event_capture.h"
#include "../raw_http_server.h"
#include "file_security.h"
#include "scratch.h"
#include "thread_rights.h"

namespace fs = std::filesystem;
using namespace diagnosis;

namespace {

void Write(const fs::path& path, const std::string& bytes = "x") {
  fs::create_directories(path.parent_path());
  test::WriteFileBytes(path, bytes);
}

// Makes a file of `size` bytes without writing them (the tail is what matters).
void WriteSized(const fs::path& path, uint64_t size, const std::string& last_bytes = "") {
  fs::create_directories(path.parent_path());
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size - last_bytes.size());
  ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
  DWORD written = 0;
  if (!last_bytes.empty()) ::WriteFile(file, last_bytes.data(), static_cast<DWORD>(last_bytes.size()), &written, nullptr);
  ::SetEndOfFile(file);
  ::CloseHandle(file);
}

// Marks the given paths as links for the collector's walk, delete and copy.
base::Seam<base::LinkAttributes>::ScopedOverride MarkLinks(std::set<std::wstring> links) {
  return base::g_link_attributes.Override([links](const std::wstring& path, DWORD listed) {
    return links.count(fs::path(path).lexically_normal().wstring()) ? (listed | FILE_ATTRIBUTE_REPARSE_POINT) : listed;
  });
}

// Seams that keep the report fast and fixed.
struct QuietReport {
  base::Seam<SamplerSleep>::ScopedOverride sleep = g_sampler_sleep.Override([](std::chrono::milliseconds) {});
  base::Seam<WmiSource*>::ScopedOverride wmi = g_facts_wmi.Override(nullptr);
  base::Seam<std::function<std::vector<DisplayAdapterInfo>()>>::ScopedOverride adapters =
      g_display_adapters.Override([] { return std::vector<DisplayAdapterInfo>{}; });
};

// Purpose: the report's lines in order with CR LF endings, product processes always listed, and
// only the chat app instances from a product folder reported, from real stand-in processes.
TEST(DiagnosisReportTest, LinesInOrderFromStandInProcesses) {
  test::ScratchDir dir(L"rep");
  const fs::path ours = dir / L"CorvaneApps", theirs = dir / L"OtherApps";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  for (const fs::path& exe : {ours / L"CorvaneStore.exe", ours / L"MokapiAppEx.exe", theirs / L"MokapiAppEx.exe"}) {
    fs::copy_file(test::HelperExe(), exe);
  }
  test::NamedEvent quit;
  std::vector<HANDLE> processes;
  for (const fs::path& exe : {ours / L"CorvaneStore.exe", ours / L"MokapiAppEx.exe", theirs / L"MokapiAppEx.exe"}) {
    test::NamedEvent ready;
    HANDLE process = test::StartHelper(exe, L"--helper-ready=" + ready.name() + L" --helper-wait=" + quit.name());
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(ready.Wait(30000));
    processes.push_back(process);
  }

  QuietReport quiet;
  auto device_id = report_port::DeviceIdSeam().Override([] { return std::string("0123456789abcdef0123456789abcdef"); });
  auto devices = g_display_device_strings.Override([] { return std::vector<std::wstring>{L"Dev B", L"Dev A", L"Dev B"}; });
  auto times = g_system_times.Override([] { return std::optional<SystemTimes>(SystemTimes{50, 100, 100}); });
  const std::string text = DiagnosisLogText();
  quit.Set();
  for (HANDLE process : processes) test::WaitAndClose(process);

  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(text[at - 1], '\r') << at;
  }
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  const std::vector<std::string> patterns = {
      "CPU: .*", R"(windows version: \d+\.\d+\.\d+)", "GPU: ", "Dev A", "Dev B", "MainVersion: .*",
      "CorvaneVersion: .*", "ImageVersion: .*", "CboxVersion: .*", "GUID: 0123456789abcdef0123456789abcdef", R"(ChannelId: \d+)",
      "env detect desc: ", "操作系统: ", "CPU型号: ", "主板: ", "内存: ", "显卡型号: ", "OpenGL版本: ",
      "Pavoro版本: ", "Pavoro路径: ", "性能配置: ", "CBoxHeadless.exe cpu:-1 private memory:0",
      "Corvane.exe cpu:-1 private memory:0", R"(CorvaneStore.exe cpu:-?\d+ private memory:[1-9]\d*)",
      R"(MokapiAppEx.exe cpu:-?\d+ private memory:[1-9]\d*)", "system cpu usage:\\d+"};
  ASSERT_EQ(lines.size(), patterns.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i >= 12 && i <= 20) {
      // The facts are ANSI text with labels the code page may not hold: the label's conversion leads.
      EXPECT_EQ(lines[i].rfind(WideToAnsi(Utf8ToWide(patterns[i])), 0), 0u) << i << ": " << lines[i];
      continue;
    }
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << i << ": " << lines[i];
  }
  EXPECT_EQ(lines[12].find(WideToAnsi(L"操作系统: Microsoft Windows ")), 0u);
  // Samplers are kept only for the processes just reported.
  EXPECT_LE(ProcessCpuSamplerIds().size(), 3u);
}

// Purpose: machine load from two readings; a zero interval is 100, unreadable times give -1.
TEST(DiagnosisReportTest, SystemLoad) {
  SystemTimes previous;
  EXPECT_EQ(ComputeSystemCpuLoad({50, 100, 100}, previous), 75);
  EXPECT_EQ(previous.kernel, 100u);
  EXPECT_EQ(ComputeSystemCpuLoad({50, 100, 100}, previous), 100);
  EXPECT_EQ(ComputeSystemCpuLoad({150, 200, 200}, previous), 50);

  QuietReport quiet;
  auto times = g_system_times.Override([] { return std::optional<SystemTimes>(); });
  EXPECT_NE(DiagnosisLogText().find("system cpu usage:-1\r\n"), std::string::npos);
}

// Purpose: name filter and version folder names.
TEST(DiagnosisCollectTest, NameRules) {
  for (const char* name : {"a.log", "b.xlog", "logcatd.1", "tombstone_01", "context_menu_x"}) {
    EXPECT_TRUE(PassesLogNameFilter(name)) << name;
  }
  for (const char* name : {"a.LOG", "a.Log", "notes.txt", "xlogcatd", "log"}) EXPECT_FALSE(PassesLogNameFilter(name)) << name;
  EXPECT_TRUE(IsVersionFolderName("5.1.0.3"));
  for (const char* name : {"5.1.0", "1.2.3.4.5", "a.1.2.3", "1.2.3.4 ", ".1.2.3", "1..2.3", "1.2.3.", ""}) {
    EXPECT_FALSE(IsVersionFolderName(name)) << name;
  }
}

// Purpose: the upload's remote path has exactly one form: fixed prefix, date, 32 lower-case hex, 1-20 digits, ".7z".
TEST(DiagnosisCollectTest, RemotePathForm) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(IsValidRemotePath("corvane/diagnosis/2026/12/12/" + hex + "/1.7z"));
  EXPECT_TRUE(IsValidRemotePath("corvane/diagnosis/2026/12/12/" + hex + "/" + std::string(20, '9') + ".7z"));
  const std::string bad[] = {
      "corvane/diagnosis/2026/12/12/" + hex + "/" + std::string(21, '9') + ".7z",
      "corvane/diagnosis/2026/12/12/" + hex + "/.7z",
      "corvane/diagnosis/2026/12/12/" + hex + "/1.7z/",
      "corvane/diagnosis/2026/12/12/" + hex.substr(1) + "/1.7z",
      "corvane/diagnosis/2026/12/12/" + hex + "0/1.7z",
      "corvane/diagnosis/2026/12/12/0123456789ABCDEF0123456789abcdef/1.7z",
      "corvane/diagnosis/202/12/12/" + hex + "/1.7z",
      "corvane/diagnosis/2026/1/12/" + hex + "/1.7z",
      "/corvane/diagnosis/2026/12/12/" + hex + "/1.7z",
      "corvane/diagnosis/2026/12/12/" + hex + "/1.7zip",
  };
  for (const std::string& path : bad) EXPECT_FALSE(IsValidRemotePath(path)) << path;
}

struct SourceTree {
  test::ScratchDir dir{L"src"};
  SourceFolders folders;
  SourceTree() {
    const fs::path root = dir.path();
    folders = {(root / L"data").wstring(),   (root / L"engine").wstring(), (root / L"ainirro").wstring(),
               (root / L"box").wstring(),    (root / L"image").wstring(),  (root / L"data" / L"app").wstring(),
               (root / L"ptemp").wstring(),  (root / L"stemp").wstring(),  (root / L"ctx").wstring()};
  }
  fs::path operator/(const std::wstring& child) const { return dir / child; }
};

// The whole of an open file, read from its start.
std::string ReadHeld(HANDLE file) {
  std::string bytes;
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return bytes;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.append(buffer, got);
  return bytes;
}

void WriteHeld(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

struct Packed {
  std::map<std::wstring, std::string> files;  // name -> bytes
  bool called = false;
  DiagnosisPacker Packer(bool succeed = true) {
    return [this, succeed](const std::vector<StagedFile>& list, HANDLE out) {
      called = true;
      for (const StagedFile& file : list) files[file.name] = ReadHeld(file.file);
      if (succeed) WriteHeld(out, "7z");
      return succeed;
    };
  }
};

struct QuietCollection : QuietReport {
  base::Seam<EventLogExport>::ScopedOverride events =
      g_event_log_export.Override([](const std::wstring& channel, const std::wstring&, const std::wstring& target) -> uint32_t {
        if (channel == L"System") return 120;
        test::WriteFileBytes(target, "evtx");
        return 0;
      });
};

// Purpose: every source rule copies its logs flat under its tag; the first copy of a name wins;
// links are neither walked nor copied; a failed event-log export prints its line and goes on.
TEST(DiagnosisCollectTest, SourceRulesTagsAndLinks) {
  SourceTree tree;
  for (const wchar_t* file : {
           L"data/Component/a/logs/setup.log", L"data/Component/deep/x/logs/inner.log",
           L"data/Component/linked/logs/secret.log", L"engine/5.1.0.3/logs/a.log", L"engine/5.1.0.3/logs/sub/a.log",
           L"engine/5.1.0.3/logs/notes.txt", L"engine/5.1.0.3/logs/x.LOG", L"engine/5.1.0.3/logs/tombstone_01",
           L"engine/5.1.0.3/logs/link.log", L"engine/5.1.0/logs/b.log", L"engine/1.2.3.4",
           L"engine/1.2.3.4.5/logs/c.log", L"engine/5.1.0.3/render/r.log", L"engine/5.1.0.3/corvane_drv.log",
           L"engine/5.1.0.3/hoxen_audio.log", L"engine/5.1.0.3/driver.log", L"ainirro/2.0.0.1/logs/ai.log",
           L"data/app/logcatd.1", L"data/app/logs/h.log", L"box/logs/box.log", L"image/logs/i.log",
           L"ptemp/corvane_install.log", L"ptemp/CEF_Corvane.log", L"ptemp/CEF_CorvaneStore.log", L"ptemp/other.log",
           L"stemp/AndroidEmulator/e.log", L"data/qrbn_data/log/q.log", L"stemp/mervo_cgsdk/c.log",
           L"ctx/context_menu_x.txt"}) {
    Write(tree / file, fs::path(file).generic_string());
  }
  auto sources = g_source_folders.Override([&] { return tree.folders; });
  auto links = MarkLinks({(tree / L"data/Component/linked").lexically_normal().wstring(),
                          (tree / L"engine/5.1.0.3/logs/link.log").lexically_normal().wstring()});
  QuietCollection quiet;
  test::ScratchDir out(L"out");
  const std::wstring archive = (out / L"CorvaneDiagnosis-1.7z").wstring();
  Packed packed;

  testing::internal::CaptureStdout();
  EXPECT_TRUE(CollectDiagnosis(archive, {}, packed.Packer()));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "EvtExportLog failed for initial export with 120.\n");

  std::set<std::wstring> names;
  for (const auto& entry : packed.files) names.insert(entry.first);
  EXPECT_EQ(names, (std::set<std::wstring>{
                       L"diagnosis.log", L"Application.evtx", L"[setup-a]setup.log", L"[setup-x]inner.log",
                       L"[corvane-5.1.0.3]a.log", L"[corvane-5.1.0.3]tombstone_01", L"[ainirro-2.0.0.1]ai.log",
                       L"[hoxen-5.1.0.3]r.log", L"[hoxen-5.1.0.3]corvane_drv.log", L"[hoxen-5.1.0.3]hoxen_audio.log",
                       L"[hoxen_android]logcatd.1", L"[cbox]box.log", L"[image]i.log", L"[hoxen]h.log",
                       L"[temp-install]corvane_install.log", L"[temp-cef]CEF_Corvane.log",
                       L"[temp-cef]CEF_CorvaneStore.log", L"[render]e.log", L"[qrbn]q.log", L"[cloud_sdk]c.log",
                       L"[context_menu]context_menu_x.txt"}));
  // Two a.log in one tagged tree: one copy, whichever the walk found first.
  const std::string& a_log = packed.files[L"[corvane-5.1.0.3]a.log"];
  EXPECT_TRUE(a_log == "engine/5.1.0.3/logs/a.log" || a_log == "engine/5.1.0.3/logs/sub/a.log") << a_log;
  EXPECT_EQ(test::ReadFileBytes(archive), "7z");
  EXPECT_FALSE(fs::exists(out / kStagingFolderName));
}

// Purpose: every source (its folders listed, its files opened) and the pack's folder are reached
// with the user's rights only, whatever place they lie in; without them nothing is collected and
// no folder is made.
TEST(DiagnosisCollectTest, EverySourceIsReadWithTheUsersRights) {
  SourceTree tree;
  for (const wchar_t* file : {L"data/Component/a/logs/setup.log", L"engine/5.1.0.3/logs/a.log",
                              L"engine/5.1.0.3/render/r.log", L"ainirro/2.0.0.1/logs/ai.log", L"data/app/logcatd.1",
                              L"data/app/logs/h.log", L"box/logs/box.log", L"image/logs/i.log",
                              L"ptemp/corvane_install.log", L"stemp/AndroidEmulator/e.log", L"data/qrbn_data/log/q.log",
                              L"stemp/mervo_cgsdk/c.log", L"ctx/context_menu_x.txt"}) {
    Write(tree / file, "x");
  }
  auto sources = g_source_folders.Override([&] { return tree.folders; });
  const std::wstring root = tree.dir.path().lexically_normal().wstring();
  std::set<std::wstring> as_administrator;
  auto watch = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) {
    if (path.rfind(root, 0) == 0 && !test::ReadThreadRights().impersonating) {
      as_administrator.insert(fs::path(path).lexically_relative(root).generic_wstring());
    }
    return reported;
  });
  QuietCollection quiet;
  test::ScratchDir out(L"out");
  const std::wstring archive = (out / L"d.7z").wstring();

  Packed packed;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(CollectDiagnosis(archive, {}, packed.Packer()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(packed.files.size(), 15u);  // the report, one event log and the 13 sources
  std::wstring reached;
  for (const std::wstring& path : as_administrator) reached += path + L" ";
  EXPECT_TRUE(as_administrator.empty()) << "reached as administrator: " << fs::path(reached).string();

  auto refused = base::UserRightsSeams::Token().Override([](DWORD* error) {
    *error = ERROR_PRIVILEGE_NOT_HELD;
    return base::UserRightsToken{};
  });
  Packed without;
  const test::ScratchDir other(L"out2");
  const std::wstring other_archive = (other / L"pack" / L"d.7z").wstring();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(CollectDiagnosis(other_archive, {}, without.Packer()));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(without.files.empty());
  EXPECT_FALSE(fs::exists(other / L"pack")) << "the pack's folder is made with the user's rights or not at all";
}

// Purpose: each copy is the file's last 16 MiB; the staging budget is spent in rule order and
// what does not fit is cut or dropped; extra files of 50 MiB or more are skipped.
TEST(DiagnosisCollectTest, SizesAreBounded) {
  test::ScratchDir dir(L"size");
  WriteSized(dir / L"big.log", kFileTailBytes + 1000, "THE-END");
  fs::create_directories(dir / L"stage");
  base::HeldFolderChain stage;
  ASSERT_EQ(stage.Open((dir / L"stage").wstring(), {}, false), static_cast<DWORD>(ERROR_SUCCESS));
  Staging staging(std::move(stage), kFileTailBytes + 10);
  auto staged = [&](const std::wstring& name) {
    for (const StagedFile& file : staging.Files()) {
      if (file.name == name) return ReadHeld(file.file);
    }
    return std::string("<not staged>");
  };
  EXPECT_TRUE(staging.Copy((dir / L"big.log").wstring(), L"big.log"));
  const std::string big = staged(L"big.log");
  EXPECT_EQ(big.size(), kFileTailBytes);
  EXPECT_EQ(big.substr(big.size() - 7), "THE-END");
  EXPECT_FALSE(staging.Copy((dir / L"big.log").wstring(), L"big.log"));  // never overwrites
  Write(dir / L"small.log", "0123456789abcdef");
  EXPECT_TRUE(staging.Copy((dir / L"small.log").wstring(), L"small.log"));
  EXPECT_EQ(staged(L"small.log"), "6789abcdef");  // the budget's last 10 bytes
  EXPECT_FALSE(staging.Copy((dir / L"small.log").wstring(), L"again.log"));
  EXPECT_FALSE(fs::exists(dir / L"stage" / L"again.log"));
  EXPECT_EQ(staging.Files().size(), 2u);

  SourceTree tree;
  auto sources = g_source_folders.Override([&] { return tree.folders; });
  QuietCollection quiet;
  WriteSized(dir / L"limit.bin", kExtraFileLimitBytes);
  WriteSized(dir / L"under.bin", kExtraFileLimitBytes - 1, "END");
  Packed packed;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(CollectDiagnosis((dir / L"p.7z").wstring(), {(dir / L"limit.bin").wstring(), (dir / L"under.bin").wstring(),
                                                            (dir / L"missing.bin").wstring()},
                               packed.Packer()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(packed.files.count(L"limit.bin"), 0u);
  ASSERT_EQ(packed.files.count(L"under.bin"), 1u);
  EXPECT_EQ(packed.files[L"under.bin"].size(), kFileTailBytes);
}

// Purpose: a failed pack, or one over its cap, leaves no archive and no staging folder; an old
// pack at the path is removed first, and one that cannot be fails the collection; a second
// collection while one runs is refused untouched.
TEST(DiagnosisCollectTest, PackFailuresAndOneAtATime) {
  SourceTree tree;
  auto sources = g_source_folders.Override([&] { return tree.folders; });
  QuietCollection quiet;
  test::ScratchDir out(L"pack");
  const fs::path out_dir = out.path();
  const std::wstring archive = (out / L"d.7z").wstring();
  testing::internal::CaptureStdout();

  Packed failing;
  Write(archive, "old pack");
  EXPECT_FALSE(CollectDiagnosis(archive, {}, failing.Packer(false)));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(out / kStagingFolderName));
  EXPECT_EQ(failing.files.count(L"diagnosis.log"), 1u);

  EXPECT_FALSE(CollectDiagnosis(archive, {}, [&](const std::vector<StagedFile>&, HANDLE out) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(kPackCapBytes + 1);
    return ::SetFilePointerEx(out, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(out);
  }));
  EXPECT_FALSE(fs::exists(archive));

  // An old pack another process holds (no delete sharing) stays at the name: no pack is made,
  // the packer is not called, and the cause is printed.
  Write(archive, "held pack");
  {
    base::ScopedHandle held(::CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    Packed blocked;
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CollectDiagnosis(archive, {}, blocked.Packer()));
    const std::string printed = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(blocked.called);
    EXPECT_NE(printed.find("Diagnosis pack not made with "), std::string::npos) << printed;
  }
  EXPECT_EQ(test::ReadFileBytes(archive), "held pack");
  EXPECT_FALSE(fs::exists(out / kStagingFolderName));

  bool inner_result = true;
  size_t staged_during_inner = 0;
  EXPECT_TRUE(CollectDiagnosis(archive, {}, [&](const std::vector<StagedFile>& files, HANDLE out) {
    inner_result = CollectDiagnosis(archive, {}, Packed().Packer());
    for (const StagedFile& file : files) staged_during_inner += fs::exists(out_dir / kStagingFolderName / file.name);
    WriteHeld(out, "7z");
    return true;
  }));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(inner_result);
  EXPECT_GE(staged_during_inner, 1u);  // the running collection's files were left alone
  EXPECT_TRUE(fs::exists(archive));
}

// Purpose: files are staged in a folder made afresh for administrators and the system only (read
// back where the system keeps file security) and held while they are packed: a folder left at
// its name is not reused, and the staging folder cannot be renamed or replaced before the pack.
TEST(DiagnosisCollectTest, StagingFolderIsAdminOnlyAndHeld) {
  SourceTree tree;
  auto sources = g_source_folders.Override([&] { return tree.folders; });
  QuietCollection quiet;
  test::ScratchDir out(L"stage");
  const fs::path staging = out / kStagingFolderName;
  Write(staging / L"planted.log", "left behind");
  const std::wstring archive = (out / L"d.7z").wstring();
  bool renamed = true, admin_only = false, planted_packed = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(CollectDiagnosis(archive, {}, [&](const std::vector<StagedFile>& files, HANDLE out) {
    planted_packed = std::any_of(files.begin(), files.end(), [](const StagedFile& f) { return f.name.find(L"planted") != std::wstring::npos; });
    renamed = ::MoveFileExW(staging.c_str(), (staging.wstring() + L"-moved").c_str(), 0) != 0;
    DWORD attributes = 0;
    base::ScopedHandle folder = base::OpenNoFollow(staging.wstring(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes);
    admin_only = folder && base::IsAdminOnlyFolder(folder.get());
    WriteHeld(out, "7z");
    return true;
  }));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(planted_packed);
  EXPECT_FALSE(renamed) << "the staging folder could be renamed while it was packed";
  if (test::FileSecurityIsKept()) {
    EXPECT_TRUE(admin_only);
  }
  EXPECT_FALSE(fs::exists(staging));
}

// Purpose: the pack's folder is held from the temp folder down, each level opened without
// following a link: a junction at the pack's folder (reported through the seam) stops the
// collection, and what lies behind it at the pack's or the staging folder's name stays.
TEST(DiagnosisCollectTest, LinkAboveThePackStopsTheCollection) {
  SourceTree tree;
  auto sources = g_source_folders.Override([&] { return tree.folders; });
  QuietCollection quiet;
  test::ScratchDir out(L"packlink");
  const fs::path archive = out / L"d.7z";
  Write(archive, "precious");
  Write(out / kStagingFolderName / L"precious.log", "precious");
  auto links = MarkLinks({out.path().lexically_normal().wstring()});
  Packed packed;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(CollectDiagnosis(archive.wstring(), {}, packed.Packer()));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(packed.files.empty());
  EXPECT_EQ(test::ReadFileBytes(archive), "precious");
  EXPECT_EQ(test::ReadFileBytes(out / kStagingFolderName / L"precious.log"), "precious");
}

// Purpose: once the pack's folder is held, nothing of the collection is reached by its path again.
// The user's temp lies below a level the user controls (a junction on Windows, re-pointed at
// will); that level swapped for another folder after the hold, with a staging folder
// planted where the path now leads, receives nothing made as administrator: not the report, the
// staged copies or the pack, and what is packed is what was staged in the held folder. All of it is made in, read from and removed
// from the held folders. The event export, the one step that goes by path, runs with the user's
// rights, and what it put elsewhere is not packed.
TEST(DiagnosisCollectTest, LevelSwappedAboveTheHeldChainReceivesNothing) {
  SourceTree tree;
  Write(tree / L"ctx/context_menu_x.txt", "menu");
  auto sources = g_source_folders.Override([&] { return tree.folders; });
  QuietReport quiet;
  test::ScratchDir scratch(L"swap");
  const fs::path user = scratch / L"user", held_away = scratch / L"user-held";
  const fs::path pack = user / L"Temp" / L"pack";
  fs::create_directories(pack);
  test::ScopedTempEnv temp((user / L"Temp").wstring());  // the chain is held from here down
  // The swap comes with the first export, the first step after the hold that takes a moment.
  bool tried = false, swapped = false;
  std::set<std::wstring> exported_as_user;
  bool exported_as_administrator = false;
  auto events = g_event_log_export.Override([&](const std::wstring&, const std::wstring&, const std::wstring& target) -> uint32_t {
    if (!tried) {
      tried = true;
      swapped = ::MoveFileExW(user.c_str(), held_away.c_str(), 0) != 0;
      if (swapped) fs::create_directories(pack / kStagingFolderName);  // what a path now reaches
    }
    if (test::ReadThreadRights().impersonating) {
      exported_as_user.insert(fs::path(target).filename().wstring());
    } else {
      exported_as_administrator = true;
    }
    test::WriteFileBytes(target, "evtx");
    return 0;
  });
  Packed packed;
  const bool made = CollectDiagnosis((pack / L"d.7z").wstring(), {}, packed.Packer());
  ASSERT_TRUE(tried);
  EXPECT_FALSE(exported_as_administrator);
  EXPECT_TRUE(made);
  EXPECT_EQ(packed.files[L"[context_menu]context_menu_x.txt"], "menu");
  EXPECT_EQ(packed.files.count(kReportFileName), 1u);
  // Where the system refuses the swap (a held level's parent), the ordinary run is what is left.
  const fs::path held = (swapped ? held_away : user) / L"Temp" / L"pack";
  EXPECT_EQ(test::ReadFileBytes(held / L"d.7z"), "7z") << "swapped: " << swapped;
  // (The held staging folder's removal by handle after the swap is left out: Wine removes a file
  // on its last close by the name it was opened with, Windows by the file itself.)
  if (!swapped) {
    EXPECT_FALSE(fs::exists(held / kStagingFolderName));
    return;
  }
  EXPECT_EQ(packed.files.count(L"Application.evtx"), 0u) << "what the path reached is not what the held folder holds";
  // Where the path leads now: only the planted folder, and what the export made there with the
  // user's rights.
  std::vector<std::wstring> landed;
  for (const auto& entry : fs::recursive_directory_iterator(user)) {
    if (!entry.is_directory() && !exported_as_user.count(entry.path().filename().wstring())) {
      landed.push_back(entry.path().wstring());
    }
  }
  EXPECT_TRUE(landed.empty()) << fs::path(landed.front()).string();
  EXPECT_TRUE(fs::is_empty(pack / kStagingFolderName));
  EXPECT_FALSE(fs::exists(pack / L"d.7z"));
}

// Purpose: deleting a tree removes a link as a link and never enters it.
TEST(DiagnosisCollectTest, RemoveTreeDoesNotEnterLinks) {
  test::ScratchDir dir(L"rm");
  Write(dir / L"tree/a.txt");
  Write(dir / L"tree/sub/b.txt");
  Write(dir / L"tree/linked/keep.txt");
  auto links = MarkLinks({(dir / L"tree/linked").lexically_normal().wstring()});
  RemoveTreeNoFollow((dir / L"tree").wstring());
  EXPECT_TRUE(fs::exists(dir / L"tree/linked/keep.txt"));
  EXPECT_FALSE(fs::exists(dir / L"tree/a.txt"));
  EXPECT_FALSE(fs::exists(dir / L"tree/sub"));
  // A link at the top is removed without entering it either.
  auto top = MarkLinks({(dir / L"tree").lexically_normal().wstring()});
  RemoveTreeNoFollow((dir / L"tree").wstring());
  EXPECT_TRUE(fs::exists(dir / L"tree/linked/keep.txt"));
}

// Purpose: the walk stops at its depth and entry bounds.
TEST(DiagnosisCollectTest, WalkIsBounded) {
  test::ScratchDir dir(L"walk");
  Write(dir / L"1/2/3/deep.log");
  for (int i = 0; i < 5; ++i) Write(dir / (L"f" + std::to_wstring(i) + L".log"));
  std::vector<std::wstring> seen;
  auto visit = [&](const std::wstring&, const std::wstring& name, bool) {
    seen.push_back(name);
    return true;
  };
  WalkTreeNoFollow(dir.wpath(), visit, WalkLimits{2, 1000});
  EXPECT_EQ(std::count(seen.begin(), seen.end(), L"2"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), L"3"), 0);
  seen.clear();
  WalkTreeNoFollow(dir.wpath(), visit, WalkLimits{16, 4});
  EXPECT_EQ(seen.size(), 4u);
}

// "http://127.0.0.1:<port>", the form the gateway settings take.
std::string Host(const test::LoopbackServer& server) {
  std::string url = server.url("/");
  url.pop_back();
  return url;
}

class DiagnosisUploadTest : public testing::Test {
 protected:
  void TearDown() override {
    data::SetGatewayHosts(saved_);
    data::SetApiDebugModeProvider(nullptr);
  }
  data::GatewayHosts saved_ = data::CurrentGatewayHosts();
};

constexpr char kRemote[] = "corvane/diagnosis/2026/12/12/0123456789abcdef0123456789abcdef/17658432000000000.7z";

// Purpose: the pack goes as the multipart "file" part to the chosen gateway with the remote path
// in the query; statuses below 400 are success; failures are logged with both codes; no request
// without a pack or with a remote path of the wrong form; an untrusted certificate is refused; a
// pack there that cannot be opened is a failed upload.
TEST_F(DiagnosisUploadTest, UploadsToGatewayAndReportsFailures) {
  test::ScratchDir dir(L"up");
  {
    test::ScopedTempEnv env(dir.wpath());
    Logger::GetInstance().Init("corvane_install", std::ios_base::app);
  }
  const fs::path pack = dir / L"pack.7z";
  std::string bytes(300 * 1024, 'p');
  bytes[0] = '7';
  test::WriteFileBytes(pack, bytes);

  test::LoopbackServer production, debug_host;
  std::vector<int> statuses = {204, 302, 400};
  size_t next = 0;
  production.Handle("POST", "/upload/callback_log", [&](const test::HttpRequest&) {
    return test::HttpReply{statuses[next++], "", "text/plain", {}};
  });
  debug_host.Handle("POST", "/upload/callback_log", [](const test::HttpRequest&) { return test::HttpReply{200}; });
  data::SetGatewayHosts({Host(production), Host(debug_host), ""});

  EXPECT_TRUE(Upload(kRemote, pack.wstring()));
  EXPECT_TRUE(Upload(kRemote, pack.wstring()));
  EXPECT_FALSE(Upload(kRemote, pack.wstring()));
  EXPECT_FALSE(Upload(kRemote, (dir / L"none.7z").wstring()));
  for (const char* bad : {"corvane/diagnosis/2026/12/12/0123456789abcdef0123456789abcdef/1.7z&x=1",
                          "corvane/diagnosis/../../x/0123456789abcdef0123456789abcdef/1.7z", ""}) {
    EXPECT_FALSE(Upload(bad, pack.wstring())) << bad;
  }
  const auto requests = production.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, std::string("/upload/callback_log?remote_path=") + kRemote);
  // The pack's bytes as they went over the wire, in the "file" part named "data".
  test::RawHttpServer wire("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  data::SetGatewayHosts({wire.url(""), "", ""});
  EXPECT_TRUE(Upload(kRemote, pack.wstring()));
  ASSERT_EQ(wire.requests().size(), 1u);
  const std::string raw = wire.requests()[0];
  EXPECT_EQ(raw.rfind(std::string("POST /upload/callback_log?remote_path=") + kRemote + " HTTP/1.1\r\n", 0), 0u);
  const size_t part = raw.find("name=\"file\"; filename=\"data\"");
  ASSERT_NE(part, std::string::npos);
  EXPECT_NE(raw.find("\r\n\r\n" + bytes + "\r\n--", part), std::string::npos);
  data::SetGatewayHosts({Host(production), Host(debug_host), ""});

  data::SetApiDebugModeProvider([] { return true; });
  EXPECT_TRUE(Upload(kRemote, pack.wstring()));
  EXPECT_EQ(debug_host.requests().size(), 1u);
  EXPECT_EQ(production.requests().size(), 3u);
  data::SetApiDebugModeProvider([] { return false; });

  test::LoopbackServer untrusted(test::LoopbackServer::Transport::kHttpsUntrusted);
  untrusted.Handle("POST", "/upload/callback_log", [](const test::HttpRequest&) { return test::HttpReply{200}; });
  data::SetGatewayHosts({Host(untrusted), "", ""});
  EXPECT_FALSE(Upload(kRemote, pack.wstring()));
  EXPECT_TRUE(untrusted.requests().empty());

  // The name swapped for a link after it was looked at: the opened entry is judged, and a
  // reparse point goes nowhere.
  test::LoopbackServer swapped;
  swapped.Handle("POST", "/upload/callback_log", [](const test::HttpRequest&) { return test::HttpReply{200}; });
  data::SetGatewayHosts({Host(swapped), "", ""});
  {
    auto link_opened = base::g_entry_facts.Override([](HANDLE entry) -> std::optional<base::EntryFacts> {
      wchar_t name[MAX_PATH] = {};
      const DWORD length = ::GetFinalPathNameByHandleW(entry, name, MAX_PATH, 0);
      const std::wstring path(name, length < MAX_PATH ? length : 0);
      const bool pack = path.size() >= 7 && path.compare(path.size() - 7, 7, L"pack.7z") == 0;
      return base::EntryFacts{static_cast<DWORD>(pack ? FILE_ATTRIBUTE_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL), 1};
    });
    EXPECT_FALSE(Upload(kRemote, pack.wstring()));
  }
  EXPECT_TRUE(swapped.requests().empty());

  // A pack that is there but cannot be opened (another holds it without sharing) is a failed
  // upload like any other: its "cgi_monitor" failure event and the fail line with the system's
  // error, and nothing sent.
  {
    test::EventCapture events;
    const base::ScopedHandle held(
        ::CreateFileW(pack.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid()) << ::GetLastError();
    EXPECT_FALSE(Upload(kRemote, pack.wstring()));
    EXPECT_TRUE(swapped.requests().empty());
    const auto reported = events.events();
    ASSERT_EQ(reported.size(), 1u);
    const auto& params = reported[0].params;
    EXPECT_EQ(params.at("cgi_request_url"), Host(swapped) + "/upload/callback_log?remote_path=" + kRemote);
    EXPECT_EQ(params.at("cgi_request_result"), "-1");
    EXPECT_EQ(params.at("cgi_request_error_code"), "26");  // CURLE_READ_ERROR
    EXPECT_EQ(params.at("cgi_request_http_code"), "0");
  }

  const std::string down = Host(production);
  production.Stop();
  data::SetGatewayHosts({down, "", ""});
  EXPECT_FALSE(Upload(kRemote, pack.wstring()));
  Logger::GetInstance().Uninit();

  const std::string log = test::ReadFileBytes(dir / L"Pelkrow" / L"Corvane" / L"corvane_install.log");
  EXPECT_NE(log.find("upload diagnosis fail, error code [0], http code [400]"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(upload diagnosis fail, error code \[(35|60)\], http code \[0\])"))) << log;
  EXPECT_NE(log.find("upload diagnosis fail, error code [7], http code [0]"), std::string::npos) << log;
  EXPECT_NE(log.find("upload diagnosis refused, remote path of unexpected form"), std::string::npos) << log;
  EXPECT_NE(log.find("upload diagnosis refused, the pack is not a plain file"), std::string::npos) << log;
  EXPECT_NE(log.find("upload diagnosis fail, error code [26], http code [0], the pack cannot be opened: 32"),
            std::string::npos)
      << log;
}

}  // namespace
