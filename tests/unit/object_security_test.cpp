// The descriptor of objects shared with the store's processes: its entries, the desktop session it names, and
// the single-instance mutexes created with it.
#include "base/object_security.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/named_mutex.h"
#include "base/system_helpers.h"
#include "helper_process.h"
#include "object_security_readback.h"
#include "scratch.h"

namespace {

using base::SharedObjectKind;

constexpr wchar_t kSession[] = L"S-1-5-5-0-4242";

// A copy of `token` with the Administrators group for deny only and no privileges: a process of the same user
// that is not elevated.
base::ScopedHandle NotAdministrative(HANDLE token) {
  BYTE admins[SECURITY_MAX_SID_SIZE] = {};
  DWORD size = sizeof(admins);
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) return {};
  SID_AND_ATTRIBUTES disable = {admins, 0};
  base::ScopedHandle restricted;
  if (!::CreateRestrictedToken(token, DISABLE_MAX_PRIVILEGE, 1, &disable, 0, nullptr, 0, nullptr, restricted.put())) {
    return {};
  }
  return restricted;
}

// Purpose: SYSTEM and Administrators get all rights; the desktop's session and whoever owns the object
// (OWNER RIGHTS) only what a peer uses of each kind (never the rights to change the object's rights, owner, or
// delete it); no session, no session entry. An administrator names Administrators the owner.
TEST(SharedObjectDescriptor, EntriesPerKind) {
  struct Case {
    SharedObjectKind kind;
    DWORD peer;
    const wchar_t* sddl;
  };
  const Case cases[] = {
      {SharedObjectKind::kMapping, SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_WRITE,
       L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x7;;;S-1-3-4)(A;;0x7;;;S-1-5-5-0-4242)"},
      {SharedObjectKind::kMutex, SYNCHRONIZE | MUTEX_MODIFY_STATE,
       L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100001;;;S-1-3-4)(A;;0x100001;;;S-1-5-5-0-4242)"},
      {SharedObjectKind::kSemaphore, SYNCHRONIZE | SEMAPHORE_MODIFY_STATE,
       L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;S-1-3-4)(A;;0x100002;;;S-1-5-5-0-4242)"},
      {SharedObjectKind::kEvent, SYNCHRONIZE | EVENT_MODIFY_STATE,
       L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;S-1-3-4)(A;;0x100002;;;S-1-5-5-0-4242)"},
      // A peer only writes: without FILE_APPEND_DATA it cannot add an instance of the pipe.
      {SharedObjectKind::kPipeWriter, SYNCHRONIZE | FILE_WRITE_DATA,
       L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;S-1-3-4)(A;;0x100002;;;S-1-5-5-0-4242)"},
  };
  constexpr auto kDefault = base::SharedObjectOwner::kCreatorDefault;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(base::SharedObjectPeerAccess(c.kind), c.peer);
    EXPECT_EQ(c.peer & (WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL), 0u);
    const std::wstring sddl = base::SharedObjectSddl(c.kind, kSession, kDefault);
    EXPECT_EQ(sddl, c.sddl);
    EXPECT_EQ(base::SharedObjectSddl(c.kind, kSession, base::SharedObjectOwner::kAdministrators), L"O:BA" + sddl);
    const std::wstring without_session = base::SharedObjectSddl(c.kind, L"", kDefault);
    EXPECT_EQ(without_session, sddl.substr(0, sddl.rfind(L"(A;;")));
  }
}

// Purpose: Administrators own what an administrator creates, a token without that group enabled leaves the
// default owner (naming Administrators would make its creates fail).
TEST(SharedObjectDescriptor, OwnerFollowsTheCreatorsToken) {
  base::ScopedHandle own;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, own.put()));
  EXPECT_EQ(base::OwnerForToken(own.get()), base::SharedObjectOwner::kAdministrators) << "Wine's tokens are elevated";
  const base::ScopedHandle limited = NotAdministrative(own.get());
  ASSERT_TRUE(limited);
  EXPECT_EQ(base::OwnerForToken(limited.get()), base::SharedObjectOwner::kCreatorDefault);
}

// Purpose: the session named is the desktop's logon session (here, where no other logon runs, this process's).
TEST(SharedObjectDescriptor, DesktopSessionIsTheLogonSession) {
  base::ScopedHandle token;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
  const std::wstring own = base::TokenLogonSid(token.get());
  ASSERT_EQ(own.rfind(L"S-1-5-5-", 0), 0u) << own;
  EXPECT_EQ(base::DesktopSessionSid(), own);
}

// Purpose: the attributes carry the descriptor; a session that cannot be read leaves SYSTEM and Administrators.
TEST(SharedObjectDescriptor, AttributesCarryIt) {
  for (const std::wstring& session : {std::wstring(kSession), std::wstring()}) {
    auto sid = base::DesktopSessionSidSeam().Override([session] { return session; });
    base::SharedObjectSecurity security(SharedObjectKind::kEvent);
    ASSERT_NE(security.get(), nullptr);
    EXPECT_EQ(security.error(), 0u);
    EXPECT_EQ(security.get()->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(security.get()->bInheritHandle);
    const std::wstring name = L"Local\\corvane-test-sd-" + test::NewGuidText();
    HANDLE event = ::CreateEventW(security.get(), TRUE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    DWORD error = 0;
    const auto entries = test::NamedObjectEntries(test::ObjectType::kEvent, name, &error);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(test::SharedObjectEntriesMatch(entries, session,
                                               base::SharedObjectPeerAccess(SharedObjectKind::kEvent)));
    ::CloseHandle(event);
  }
}

// Purpose: the single-instance mutexes (session and machine-wide) are created with the descriptor, and a second
// acquire, which only opens them, still finds them held.
TEST(SharedObjectDescriptor, NamedMutexesCarryIt) {
  auto sid = base::DesktopSessionSidSeam().Override([] { return std::wstring(kSession); });
  for (bool global : {false, true}) {
    SCOPED_TRACE(global);
    const std::string name = "corvane-test-sd-mutex-" + WideToUtf8(test::NewGuidText());
    ASSERT_FALSE(AcquireNamedMutex(name, global));
    DWORD error = 0;
    const auto entries =
        test::NamedObjectEntries(test::ObjectType::kMutex, Utf8ToWide((global ? "Global\\" : "") + name), &error);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(test::SharedObjectEntriesMatch(entries, kSession, base::SharedObjectPeerAccess(SharedObjectKind::kMutex)));
    EXPECT_TRUE(AcquireNamedMutex(name, global));
    EXPECT_TRUE(ReleaseNamedMutex(name, global));
  }
}

}  // namespace

namespace {

// Purpose: a process of the desktop's session that is not an administrator gets a peer's rights to each kind of
// object and is refused the rights to change its rights or owner or to delete it, although it shares the user
// (and so the groups an object may be owned by by default) with the creator.
TEST(SharedObjectDescriptor, NonAdministratorOfTheSessionCannotTakeTheObjectOver) {
  base::ScopedHandle own;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, own.put()));
  const base::ScopedHandle child_token = NotAdministrative(own.get());
  ASSERT_TRUE(child_token) << ::GetLastError();
  // The child opens the object asking for exactly one access; its exit code is the open's error.
  const auto child_open = [&](const wchar_t* kind, DWORD access, const std::wstring& name) -> DWORD {
    const std::wstring exe = test::HelperExe().wstring();
    wchar_t option[32] = {};
    swprintf(option, 32, L"%ls:%lx:", kind, static_cast<unsigned long>(access));
    std::wstring command_line = L"\"" + exe + L"\" --helper-open=" + option + name;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // As test::StartHelper: Wine fails about one start in several hundred before the program's
    // first line, reported as ERROR_INTERNAL_ERROR; such a start is made once more, in sight.
    for (int attempt = 1;; ++attempt) {
      if (::CreateProcessAsUserW(child_token.get(), exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                                 nullptr, nullptr, &startup, &info)) {
        break;
      }
      const DWORD error = ::GetLastError();
      if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
        ADD_FAILURE() << "child not started: " << error;
        return static_cast<DWORD>(-1);
      }
      std::fprintf(stderr, "child start failed with %lu, starting it once more\n", error);
    }
    ::CloseHandle(info.hThread);
    return test::WaitAndClose(info.hProcess);
  };

  struct Case {
    SharedObjectKind kind;
    const wchar_t* name;
  };
  const Case cases[] = {{SharedObjectKind::kEvent, L"event"},
                        {SharedObjectKind::kMutex, L"mutex"},
                        {SharedObjectKind::kSemaphore, L"semaphore"},
                        {SharedObjectKind::kMapping, L"mapping"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
    const std::wstring name = L"Local\\corvane-test-owner-" + test::NewGuidText();
    base::SharedObjectSecurity security(c.kind);
    ASSERT_NE(security.get(), nullptr);
    HANDLE object = nullptr;
    switch (c.kind) {
      case SharedObjectKind::kEvent:
        object = ::CreateEventW(security.get(), TRUE, FALSE, name.c_str());
        break;
      case SharedObjectKind::kMutex:
        object = ::CreateMutexW(security.get(), FALSE, name.c_str());
        break;
      case SharedObjectKind::kSemaphore:
        object = ::CreateSemaphoreW(security.get(), 0, 1, name.c_str());
        break;
      case SharedObjectKind::kMapping:
        object = ::CreateFileMappingW(INVALID_HANDLE_VALUE, security.get(), PAGE_READWRITE, 0, 4096, name.c_str());
        break;
      case SharedObjectKind::kPipeWriter:
        // Not among the cases: the folder chooser's pipe takes one client at a time; its list is checked above.
        break;
    }
    ASSERT_NE(object, nullptr) << ::GetLastError();
    const base::ScopedHandle held(object);

    EXPECT_EQ(child_open(c.name, base::SharedObjectPeerAccess(c.kind), name), static_cast<DWORD>(ERROR_SUCCESS));
    for (const DWORD access : {DWORD{WRITE_DAC}, DWORD{WRITE_OWNER}, DWORD{DELETE}}) {
      EXPECT_EQ(child_open(c.name, access, name), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << std::hex << access;
    }
  }
}

}  // namespace
