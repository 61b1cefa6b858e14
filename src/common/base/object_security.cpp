/*
 * Builds the security descriptor of the named kernel objects this program shares with peers. The
 * desktop session's SID comes from the token of the shell window's process, else from this
 * process's own logon SID, else from its user SID; it is looked up once per process behind a seam
 * that tests replace. The owner is chosen from this process's own token groups. SharedObjectSddl
 * composes the SDDL from these, and SharedObjectSecurity turns it into security attributes for a
 * create call.
 */
#include "base/object_security.h"

#include <sddl.h>

#include <memory>
#include <vector>

#include "log/logger.h"

namespace base {

namespace {

// Empty when the SID cannot be converted; the system's buffer is freed by `owner` only after the
// return value has been copied from it.
std::wstring SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  const ScopedLocalMemory owner(text);
  return text;
}

// The first call only reports the size the class needs; a size of 0 means the class cannot be read
// at all, and either failure yields an empty buffer.
std::vector<BYTE> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token, what, buffer.data(), size, &size)) return {};
  return buffer;
}

std::wstring TokenUserSid(HANDLE token) {
  const std::vector<BYTE> buffer = TokenInfo(token, TokenUser);
  // A short buffer would make the cast read past its end.
  if (buffer.size() < sizeof(TOKEN_USER)) return {};
  return SidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// Empty when there is no shell window or its process or token cannot be opened, so the caller
// falls back to this process's own token.
std::wstring ShellSessionSid() {
  const HWND shell = ::GetShellWindow();
  if (!shell) return {};
  DWORD pid = 0;
  if (!::GetWindowThreadProcessId(shell, &pid) || pid == 0) return {};
  const ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    LOG("shell process {} not opened: {}", pid, ::GetLastError());
    return {};
  }
  ScopedHandle token;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) {
    LOG("shell process token not opened: {}", ::GetLastError());
    return {};
  }
  return TokenLogonSid(token.get());
}

std::wstring LookUpDesktopSessionSid() {
  if (std::wstring sid = ShellSessionSid(); !sid.empty()) return sid;
  ScopedHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    LOG("own token not opened: {}", ::GetLastError());
    return {};
  }
  if (std::wstring sid = TokenLogonSid(token.get()); !sid.empty()) return sid;
  return TokenUserSid(token.get());
}

std::wstring CachedDesktopSessionSid() {
  // A function-local static is initialised once, even with threads; an empty result from a failed
  // lookup is kept for the rest of the process too.
  static const std::wstring sid = LookUpDesktopSessionSid();
  return sid;
}

}  // namespace

std::wstring TokenLogonSid(HANDLE token) {
  const std::vector<BYTE> buffer = TokenInfo(token, TokenGroups);
  if (buffer.size() < sizeof(TOKEN_GROUPS)) return {};
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    // The first group that carries the logon-ID attribute wins.
    if ((groups->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) return SidText(groups->Groups[i].Sid);
  }
  return {};
}

DWORD SharedObjectPeerAccess(SharedObjectKind kind) {
  switch (kind) {
    case SharedObjectKind::kMapping:
      return SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_WRITE;
    case SharedObjectKind::kMutex:
      return SYNCHRONIZE | MUTEX_MODIFY_STATE;
    case SharedObjectKind::kSemaphore:
      return SYNCHRONIZE | SEMAPHORE_MODIFY_STATE;
    case SharedObjectKind::kEvent:
      return SYNCHRONIZE | EVENT_MODIFY_STATE;
    case SharedObjectKind::kPipeWriter:
      // Not FILE_APPEND_DATA: on a pipe that is the right to add server instances.
      return SYNCHRONIZE | FILE_WRITE_DATA;
  }
  // Reached only for a value outside the listed kinds, which then gets no rights.
  return 0;
}

std::wstring SharedObjectSddl(SharedObjectKind kind, const std::wstring& session_sid, SharedObjectOwner owner) {
  // "0x" plus at most eight hex digits always fits. Example: kMutex gives SYNCHRONIZE |
  // MUTEX_MODIFY_STATE = 0x100001, so the peer entry is "(A;;0x100001;;;S-1-3-4)".
  wchar_t rights[16] = {};
  swprintf(rights, 16, L"0x%lx", static_cast<unsigned long>(SharedObjectPeerAccess(kind)));
  const std::wstring peer = L"(A;;" + std::wstring(rights) + L";;;";
  // Without "O:" the owner is whatever the creator's token names by default.
  std::wstring sddl = owner == SharedObjectOwner::kAdministrators ? L"O:BA" : L"";
  // Protected DACL. The OWNER RIGHTS entry replaces the owner's implicit right to read and
  // change the rights: whoever owns the object gets what a peer gets, nothing more.
  sddl += L"D:P(A;;GA;;;SY)(A;;GA;;;BA)" + peer + L"S-1-3-4)";
  // With no session SID, no peer entry is added beyond OWNER RIGHTS.
  if (!session_sid.empty()) sddl += peer + session_sid + L")";
  return sddl;
}

SharedObjectOwner OwnerForToken(HANDLE token) {
  const std::vector<BYTE> buffer = TokenInfo(token, TokenGroups);
  if (buffer.size() < sizeof(TOKEN_GROUPS)) return SharedObjectOwner::kCreatorDefault;
  BYTE admins[SECURITY_MAX_SID_SIZE] = {};
  DWORD size = sizeof(admins);
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) return SharedObjectOwner::kCreatorDefault;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  // Both bits are required: the group must be enabled and also allowed as an owner, or naming it
  // as owner would be refused.
  constexpr DWORD kUsableAsOwner = SE_GROUP_ENABLED | SE_GROUP_OWNER;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (::EqualSid(groups->Groups[i].Sid, admins) && (groups->Groups[i].Attributes & kUsableAsOwner) == kUsableAsOwner) {
      return SharedObjectOwner::kAdministrators;
    }
  }
  return SharedObjectOwner::kCreatorDefault;
}

std::wstring DesktopSessionSid() { return DesktopSessionSidSeam().Get()(); }

base::Seam<std::function<std::wstring()>>& DesktopSessionSidSeam() {
  // By default the cached lookup, so each call after the first returns the same SID.
  static base::Seam<std::function<std::wstring()>> seam{std::function<std::wstring()>(&CachedDesktopSessionSid)};
  return seam;
}

SharedObjectSecurity::SharedObjectSecurity(SharedObjectKind kind) {
  const std::wstring sid = DesktopSessionSid();
  // The descriptor is still built, just without the session's entry.
  if (sid.empty()) LOG("no desktop session found: shared objects open to SYSTEM and Administrators only");
  SharedObjectOwner owner = SharedObjectOwner::kCreatorDefault;
  ScopedHandle token;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    owner = OwnerForToken(token.get());
  } else {
    LOG("own token not opened: {}", ::GetLastError());
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(SharedObjectSddl(kind, sid, owner).c_str(),
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
    // descriptor_ stays empty, so get() returns null and the object gets the creator's default
    // descriptor.
    error_ = ::GetLastError();
    LOG("shared object descriptor not built: {}", error_);
    return;
  }
  // attributes_ points into memory that descriptor_ owns, so get() is only valid while this object
  // lives.
  descriptor_.reset(descriptor);
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = descriptor;
  attributes_.bInheritHandle = FALSE;
}

}  // namespace base
