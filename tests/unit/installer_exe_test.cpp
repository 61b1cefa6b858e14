// The built CorvaneInstaller.exe: its resources, its linkage, and a run under wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <imagehlp.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "impl/unzip_tool.h"
#include "scratch.h"

namespace {

std::filesystem::path Here() { return std::filesystem::path(GetExePath()).parent_path(); }
std::filesystem::path Installer() { return (Here() / CORVANE_INSTALLER_REL).lexically_normal(); }

class InstallerImage : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << Installer();
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }
  std::string Resource(LPCWSTR name, LPCWSTR type) {
    HRSRC found = ::FindResourceW(module_, name, type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module_, found);
    const char* data = static_cast<const char*>(::LockResource(loaded));
    return std::string(data, ::SizeofResource(module_, found));
  }
  HMODULE module_ = nullptr;
};

TEST_F(InstallerImage, CarriesConfigSkinArchiveLibraryIconAndManifest) {
  EXPECT_EQ(Resource(MAKEINTRESOURCEW(109), RT_RCDATA), test::ReadFileBytes(Here() / L"expected" / L"install_config.json"));

  const std::string zip = Resource(MAKEINTRESOURCEW(102), L"ZIPRES");
  ASSERT_GT(zip.size(), 4u);
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  for (const char* name : {"corvan_install_ui.xml", "corvan_install_messagebox.xml", "corvan_install_feedback_box.xml"}) {
    EXPECT_NE(zip.find(name), std::string::npos) << name;
  }

  // The archive library travels compressed and comes out as the cache's own library.
  const std::string library = Resource(MAKEINTRESOURCEW(103), L"CUSTOM");
  EXPECT_EQ(library.substr(0, 2), "\x1f\x8b");
  test::ScratchDir dir(L"exe-7z");
  ReleasedLibrary released;
  ASSERT_EQ(ReleaseArchiveLibrary(module_, (dir / L"res" / L"7za.dll").wstring(), &released),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(test::ReadFileBytes(released.path), test::ReadFileBytes(Here() / L"expected" / L"7za.dll"));
  DiscardArchiveLibrary(&released);

  EXPECT_FALSE(Resource(MAKEINTRESOURCEW(101), RT_GROUP_ICON).empty());
  const std::string manifest = Resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
  EXPECT_NE(manifest.find("requireAdministrator"), std::string::npos);
  EXPECT_NE(manifest.find("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"), std::string::npos);  // Windows 7
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);  // Windows 10 and 11
}

TEST(InstallerLinkage, GuiProgramWithoutMinGwRuntimeDlls) {
  const std::string image = test::ReadFileBytes(Installer());
  ASSERT_GT(image.size(), 0x200u);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

  HMODULE mapped = ::LoadLibraryExW(Installer().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(mapped, nullptr);
  auto* base = reinterpret_cast<const unsigned char*>(mapped);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const auto& dir = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<std::string> imports;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
    std::string name(reinterpret_cast<const char*>(base + d->Name));
    for (auto& ch : name) ch = static_cast<char>(tolower(ch));
    imports.push_back(name);
  }
  ::FreeLibrary(mapped);
  ASSERT_FALSE(imports.empty());
  for (const auto& name : imports) {
    EXPECT_EQ(name.find("libstdc++"), std::string::npos) << name;
    EXPECT_EQ(name.find("libgcc"), std::string::npos) << name;
    EXPECT_EQ(name.find("libwinpthread"), std::string::npos) << name;
    EXPECT_EQ(name.find("zlib"), std::string::npos) << name;
  }
}

// The bytes of a file-offset range of a PE image that holds the given RVA, or null.
const unsigned char* AtRva(const std::string& image, DWORD rva, DWORD length) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  const auto* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (rva >= section->VirtualAddress && rva - section->VirtualAddress + length <= section->SizeOfRawData) {
      const size_t at = section->PointerToRawData + (rva - section->VirtualAddress);
      if (at + length > image.size()) return nullptr;
      return reinterpret_cast<const unsigned char*>(image.data()) + at;
    }
  }
  return nullptr;
}

// The names of the libraries a PE image imports, in lower case, read from its file.
std::vector<std::string> ImportedLibraries(const std::string& image) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<std::string> names;
  for (DWORD at = dir.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(AtRva(image, at, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
    if (!d || !d->Name) break;
    const char* name = reinterpret_cast<const char*>(AtRva(image, d->Name, 1));
    if (!name) break;
    std::string lower(name);
    for (auto& ch : lower) ch = static_cast<char>(tolower(ch));
    names.push_back(lower);
  }
  return names;
}

// Windows looks for the installer's static imports in System32 only: the load-config
// directory is present, covers DependentLoadFlags, and the flags say so. Without them a
// "version.dll" beside the downloaded installer would run elevated.
TEST(InstallerLinkage, StaticImportsAreLookedForInSystem32Only) {
  const std::string image = test::ReadFileBytes(Installer());
  ASSERT_GT(image.size(), 0x200u);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  ASSERT_GT(nt->OptionalHeader.NumberOfRvaAndSizes, static_cast<DWORD>(IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG));
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  ASSERT_NE(dir.VirtualAddress, 0u) << "no load-config directory";
  constexpr DWORD kFlagsOffset = 78;  // IMAGE_LOAD_CONFIG_DIRECTORY64: DependentLoadFlags
  ASSERT_GE(dir.Size, kFlagsOffset + 2);
  const unsigned char* config = AtRva(image, dir.VirtualAddress, dir.Size);
  ASSERT_NE(config, nullptr) << "the directory points outside the file's sections";
  DWORD declared = 0;
  std::memcpy(&declared, config, sizeof(declared));
  EXPECT_EQ(declared, dir.Size) << "the structure's own size and the directory's differ";
  WORD flags = 0;
  std::memcpy(&flags, config + kFlagsOffset, sizeof(flags));
  EXPECT_EQ(flags, LOAD_LIBRARY_SEARCH_SYSTEM32);

  // The image's checksum still matches its bytes (the flags were set after the link).
  DWORD header_sum = 0;
  DWORD computed = 0;
  ASSERT_NE(::CheckSumMappedFile(const_cast<char*>(image.data()), static_cast<DWORD>(image.size()), &header_sum, &computed), nullptr);
  EXPECT_EQ(header_sum, computed);
}

// Libraries Windows 7 and later take from System32 whatever the folders and the load-config
// flags: its KnownDLLs, and ntdll, which every process has mapped before its first import.
const std::set<std::string>& KnownDlls() {
  static const std::set<std::string> known = {"kernel32.dll", "user32.dll",  "gdi32.dll",   "advapi32.dll",
                                              "ole32.dll",    "oleaut32.dll", "shell32.dll", "shlwapi.dll",
                                              "setupapi.dll", "ws2_32.dll",  "msvcrt.dll",  "ntdll.dll"};
  return known;
}

// The archive library is loaded from a folder of its own with its imports resolved by the
// loader: it must import only libraries Windows takes from its KnownDLLs, never from the
// library's folder.
TEST(InstallerLinkage, ArchiveLibraryImportsOnlyKnownDlls) {
  const std::string library = test::ReadFileBytes(Here() / L"expected" / L"7za.dll");
  ASSERT_GT(library.size(), 0x200u);
  const std::vector<std::string> imports = ImportedLibraries(library);
  ASSERT_FALSE(imports.empty());
  for (const auto& name : imports) EXPECT_TRUE(KnownDlls().count(name)) << name << " is not a KnownDLL";
}

// The installer's own static imports are KnownDLLs only: the loader maps nothing before the
// program's first line that Windows 7, 8 or 8.1 would look for in the downloaded installer's
// folder, where they ignore the load-config flags. Every other library is delay-loaded (bound
// on first call, from System32); the end-to-end runs show those bindings work.
TEST(InstallerLinkage, StaticImportsAreKnownDllsOnly) {
  const std::string image = test::ReadFileBytes(Installer());
  ASSERT_GT(image.size(), 0x200u);
  const std::vector<std::string> imports = ImportedLibraries(image);
  ASSERT_FALSE(imports.empty());
  for (const auto& name : imports) EXPECT_TRUE(KnownDlls().count(name)) << name << " is imported statically";
}

TEST(InstallerVersion, VersionResourceStatesTheBuildVersion) {
  const std::wstring path = Installer().wstring();
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &len));
  const std::string version = std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) +
                              "." + std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
  EXPECT_EQ(version, CORVANE_VERSION_TEXT);
}

// Runs of the installer itself install the product: they are end-to-end cases in a prefix of
// their own (e2e/installer_e2e_test.cpp).

}  // namespace
