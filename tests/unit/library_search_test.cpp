// Once the library search is limited, a library lying beside the executable or in the current
// folder is no longer found by name, while System32's libraries still are.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/library_search.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

const fs::path kStub = fs::path(GetExePath()).parent_path() / CORVANE_TOOLS_REL / L"vesko.dll";

// A copy of a loadable library under a name of this run's own, removed at the end.
class Planted {
 public:
  Planted(const fs::path& folder, const std::wstring& stem)
      : path_(folder / (stem + L"-" + std::to_wstring(::GetCurrentProcessId()) + L".dll")) {
    fs::copy_file(kStub, path_, fs::copy_options::overwrite_existing);
  }
  ~Planted() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  std::wstring name() const { return path_.filename().wstring(); }

 private:
  fs::path path_;
};

// The folder of a loaded module, for comparing with System32.
fs::path ModuleFolder(HMODULE module) {
  wchar_t loaded[MAX_PATH] = {};
  if (::GetModuleFileNameW(module, loaded, MAX_PATH) == 0) return {};
  return fs::path(loaded).parent_path();
}

bool IsSystemFolder(const fs::path& folder) {
  wchar_t system_dir[MAX_PATH] = {};
  return ::GetSystemDirectoryW(system_dir, MAX_PATH) > 0 && _wcsicmp(folder.c_str(), system_dir) == 0;
}

// A library loaded as a system one comes from System32 even while the search still takes the
// executable's folder first (before the limit, or where Windows ignores it); a name that is not
// a bare file name is refused.
TEST(LibrarySearch, SystemLibrariesComeFromSystem32BeforeAnyLimit) {
  ASSERT_TRUE(fs::exists(kStub)) << kStub;
  const Planted beside(fs::path(GetExePath()).parent_path(), L"system-beside");
  {
    const base::ScopedModule found(::LoadLibraryW(beside.name().c_str()));
    ASSERT_TRUE(found) << "the search is not limited yet in this process: " << ::GetLastError();
  }
  const std::string planted = fs::path(beside.name()).string();
  EXPECT_EQ(base::LoadSystemLibrary(planted.c_str()), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  const base::ScopedModule system(base::LoadSystemLibrary("wevtapi.dll"));
  ASSERT_TRUE(system) << ::GetLastError();
  EXPECT_TRUE(IsSystemFolder(ModuleFolder(system.get()))) << ModuleFolder(system.get());

  const std::string relative = "..\\" + fs::path(GetExePath()).parent_path().filename().string() + "\\" + planted;
  for (const char* name : {"", ".", "..", "C:wevtapi.dll", "sub\\wevtapi.dll", "sub/wevtapi.dll", relative.c_str(),
                           "w\xe9vtapi.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(base::LoadSystemLibrary(name), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  }
  EXPECT_EQ(base::LoadSystemLibrary(nullptr), nullptr);
}

TEST(LibrarySearch, PlantedLibrariesAreNotFoundOnceLimited) {
  ASSERT_TRUE(fs::exists(kStub)) << kStub;
  const fs::path exe_folder = fs::path(GetExePath()).parent_path();
  test::ScratchDir scratch(L"ls");
  const Planted control(exe_folder, L"search-control");
  const Planted beside(exe_folder, L"search-beside");
  const Planted current(scratch.path(), L"search-current");
  ASSERT_TRUE(::SetCurrentDirectoryW(scratch.wpath().c_str()));

  // Before: the executable's folder is searched (so the cases below show the change).
  {
    const base::ScopedModule found(::LoadLibraryW(control.name().c_str()));
    ASSERT_TRUE(found) << "a library beside the test is found by name before the change: " << ::GetLastError();
  }

  ASSERT_EQ(base::LimitLibrarySearchToSystem32(), static_cast<DWORD>(ERROR_SUCCESS));

  for (const std::wstring& name : {beside.name(), current.name()}) {
    SCOPED_TRACE(fs::path(name).string());
    const base::ScopedModule found(::LoadLibraryW(name.c_str()));
    EXPECT_FALSE(found);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  // A System32 library is still found, from System32.
  const base::ScopedModule system(::LoadLibraryW(L"wevtapi.dll"));
  ASSERT_TRUE(system);
  wchar_t loaded[MAX_PATH] = {};
  wchar_t system_dir[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(system.get(), loaded, MAX_PATH), 0u);
  ASSERT_GT(::GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
  EXPECT_EQ(_wcsicmp(fs::path(loaded).parent_path().c_str(), system_dir), 0) << fs::path(loaded).string();
  ::SetCurrentDirectoryW(exe_folder.c_str());
}

}  // namespace
