// The descriptor of objects shared with the store's processes: its entries, the desktop session it names, and
// the single-instance mutexes created with it.
#include "base/object_security.h"

#include <gtest/gtest.h>

#include "base/named_mutex.h"
#include "base/system_helpers.h"
#include "object_security_readback.h"
#include "scratch.h"

namespace {

using base::SharedObjectKind;

constexpr wchar_t kSession[] = L"S-1-5-5-0-4242";

// Purpose: SYSTEM and Administrators get all rights, the desktop's session only what a peer uses of each kind
// (never the rights to change the object's rights, owner, or delete it); no session, no third entry.
TEST(SharedObjectDescriptor, EntriesPerKind) {
  struct Case {
    SharedObjectKind kind;
    DWORD peer;
    const wchar_t* sddl;
  };
  const Case cases[] = {
      {SharedObjectKind::kMapping, SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_WRITE,
       L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x7;;;S-1-5-5-0-4242)"},
      {SharedObjectKind::kMutex, SYNCHRONIZE | MUTEX_MODIFY_STATE,
       L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100001;;;S-1-5-5-0-4242)"},
      {SharedObjectKind::kSemaphore, SYNCHRONIZE | SEMAPHORE_MODIFY_STATE,
       L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;S-1-5-5-0-4242)"},
      {SharedObjectKind::kEvent, SYNCHRONIZE | EVENT_MODIFY_STATE,
       L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;S-1-5-5-0-4242)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(base::SharedObjectPeerAccess(c.kind), c.peer);
    EXPECT_EQ(c.peer & (WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL), 0u);
    EXPECT_EQ(base::SharedObjectSddl(c.kind, kSession), c.sddl);
    EXPECT_EQ(base::SharedObjectSddl(c.kind, L""), L"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  }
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
