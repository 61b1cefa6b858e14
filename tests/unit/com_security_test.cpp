// The process's COM security: the descriptor calls into the process are checked against, read
// back and checked for the tokens that would call; and the program's own COM use (shell links,
// WMI) with that security set for real.
#include "base/com_security.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/link_file.h"
#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "probe/wmi_query.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size)) << ::GetLastError();
  return sid;
}

// What `token` (a primary token) is granted of `wanted` by `descriptor` under COM's mapping.
DWORD Granted(HANDLE token, PSECURITY_DESCRIPTOR descriptor, DWORD wanted) {
  HANDLE raw = nullptr;
  if (!::DuplicateToken(token, SecurityIdentification, &raw)) {
    ADD_FAILURE() << "DuplicateToken " << ::GetLastError();
    return 0;
  }
  const base::ScopedHandle identification(raw);
  GENERIC_MAPPING mapping = {COM_RIGHTS_EXECUTE, COM_RIGHTS_EXECUTE, COM_RIGHTS_EXECUTE, COM_RIGHTS_EXECUTE};
  PRIVILEGE_SET privileges = {};
  DWORD privileges_size = sizeof(privileges);
  DWORD granted = 0;
  BOOL status = FALSE;
  if (!::AccessCheck(descriptor, identification.get(), wanted, &mapping, &privileges, &privileges_size, &granted,
                     &status)) {
    ADD_FAILURE() << "AccessCheck " << ::GetLastError();
    return 0;
  }
  return status ? granted : 0;
}

// Calls into the process are checked against an absolute descriptor (what CoInitializeSecurity
// takes), owned and grouped as COM requires, whose DACL lets SYSTEM and Administrators call from
// this machine and nobody else: an administrator's elevated process may call, the same
// administrator's unelevated one (Administrators deny-only) may not. A null descriptor, which
// lets anyone call, is never passed.
TEST(ComSecurity, OnlySystemAndAdministratorsMayCallIn) {
  const base::ComSecurity security = base::ProcessComSecurity();
  ASSERT_EQ(security.descriptor_error, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(security.access_permissions, nullptr);
  PSECURITY_DESCRIPTOR descriptor = security.access_permissions;
  EXPECT_TRUE(::IsValidSecurityDescriptor(descriptor));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_EQ(control & SE_SELF_RELATIVE, 0) << "COM takes an absolute descriptor";
  EXPECT_NE(control & SE_DACL_PRESENT, 0);

  const std::vector<BYTE> system = WellKnownSid(WinLocalSystemSid);
  const std::vector<BYTE> administrators = WellKnownSid(WinBuiltinAdministratorsSid);
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
  ASSERT_TRUE(::GetSecurityDescriptorGroup(descriptor, &group, &defaulted));
  ASSERT_TRUE(owner && group) << "COM refuses a descriptor without an owner and a group";
  EXPECT_TRUE(::EqualSid(owner, const_cast<BYTE*>(administrators.data())));
  EXPECT_TRUE(::EqualSid(group, const_cast<BYTE*>(administrators.data())));

  BOOL present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl) << "a null DACL lets everyone call";
  ASSERT_EQ(dacl->AceCount, 2u);
  std::vector<const BYTE*> expected = {system.data(), administrators.data()};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &raw));
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL)) << i;
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&ace->SidStart), const_cast<BYTE*>(expected[i]))) << i;
  }

  // The test's own token: an elevated administrator (Wine runs every process so).
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &raw));
  const base::ScopedHandle elevated(raw);
  EXPECT_EQ(Granted(elevated.get(), descriptor, COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL),
            static_cast<DWORD>(COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL));
  EXPECT_EQ(Granted(elevated.get(), descriptor, COM_RIGHTS_EXECUTE_REMOTE), 0u) << "from this machine only";
  // The same user unelevated: Administrators only for denying.
  SID_AND_ATTRIBUTES deny_only = {const_cast<BYTE*>(administrators.data()), 0};
  HANDLE restricted = nullptr;
  ASSERT_TRUE(::CreateRestrictedToken(elevated.get(), 0, 1, &deny_only, 0, nullptr, 0, nullptr, &restricted))
      << ::GetLastError();
  const base::ScopedHandle unelevated(restricted);
  EXPECT_EQ(Granted(unelevated.get(), descriptor, COM_RIGHTS_EXECUTE), 0u);
}

// The descriptor is set only in an elevated process (or one whose elevation cannot be read):
// not elevated, the process is the desktop user's own, and that user's processes (the shell's
// drag and drop into a dialog) must be able to call in, which COM's defaults allow.
TEST(ComSecurity, SetOnlyWhenElevated) {
  const struct {
    const char* name;
    BOOL read;
    DWORD elevated;
    bool set;
  } cases[] = {
      {"elevated", TRUE, 1, true},
      {"not elevated", TRUE, 0, false},
      {"elevation unknown", FALSE, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto elevation = ElevationSeams::ReadTokenElevation().Override([&c](TOKEN_ELEVATION* out) {
      out->TokenIsElevated = c.elevated;
      if (!c.read) ::SetLastError(ERROR_ACCESS_DENIED);
      return c.read;
    });
    std::vector<PSECURITY_DESCRIPTOR> asked;
    auto security = base::ComSecuritySeam().Override([&asked](const base::ComSecurity& wanted) {
      asked.push_back(wanted.access_permissions);
      return S_OK;
    });
    const HRESULT result = base::SetProcessComSecurity();
    if (c.set) {
      EXPECT_EQ(result, S_OK);
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], base::ProcessComSecurity().access_permissions);
      EXPECT_NE(asked[0], nullptr);
    } else {
      EXPECT_EQ(result, S_FALSE);
      EXPECT_TRUE(asked.empty());
    }
  }
}

// With the process's security set for real (start-up's call), the program's own COM use goes on:
// a shell link written and read back, a WMI query. Under Wine the descriptor is not enforced; on
// Windows calls out of the process are not checked against it (only calls in).
TEST(ComSecurity, TheProgramsOwnComUseWorksWithItSet) {
  ASSERT_HRESULT_SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  const HRESULT set = base::SetProcessComSecurity();
  EXPECT_TRUE(SUCCEEDED(set)) << std::hex << set;
  {
    test::ScratchDir dir(L"comsec");
    base::ComPtr<IShellLinkW> link;
    ASSERT_HRESULT_SUCCEEDED(
        ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()));
    const std::wstring target = L"C:\\windows\\system32\\notepad.exe";
    ASSERT_HRESULT_SUCCEEDED(link->SetPath(target.c_str()));
    ASSERT_HRESULT_SUCCEEDED(base::SaveShellLinkNoFollow(link.get(), dir.wpath(), L"probe.lnk"));
    base::ComPtr<IShellLinkW> read;
    ASSERT_HRESULT_SUCCEEDED(
        ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, read.put_void()));
    auto file = read.As<IPersistFile>(IID_IPersistFile);
    ASSERT_TRUE(file);
    ASSERT_HRESULT_SUCCEEDED(file->Load((dir / L"probe.lnk").c_str(), STGM_READ));
    wchar_t path[MAX_PATH] = {};
    ASSERT_HRESULT_SUCCEEDED(read->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH));
    EXPECT_EQ(_wcsicmp(path, target.c_str()), 0) << fs::path(path);

    const auto captions = RealWmi().Query(L"SELECT Caption FROM Win32_OperatingSystem", L"Caption", true);
    ASSERT_TRUE(captions.has_value());
    ASSERT_EQ(captions->size(), 1u);
    EXPECT_TRUE((*captions)[0].has_value() && !(*captions)[0]->empty());
  }
  ::CoUninitialize();
}

}  // namespace
