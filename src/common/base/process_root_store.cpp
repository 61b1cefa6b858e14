#include "base/process_root_store.h"

#include <wincrypt.h>
#include <winternl.h>

#include <chrono>

namespace base {

namespace {

// Whether the calling thread is the process's only one. False when the system cannot say.
bool OnlyThreadOfProcess() {
  ULONG last = 0;
  const NTSTATUS status = ::NtQueryInformationThread(::GetCurrentThread(), ThreadAmILastThread, &last,
                                                     sizeof(last), nullptr);
  return status >= 0 && last != 0;
}

}  // namespace

RootStoreOpen OpenRootStoreForProcess() {
  // A function-local static: its initialisation is serialised, so the open is made once.
  static const RootStoreOpen result = [] {
    RootStoreOpen open;
    open.alone = OnlyThreadOfProcess();
    const auto start = std::chrono::steady_clock::now();
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                           CERT_STORE_READONLY_FLAG,
                                       L"ROOT");
    if (store) {
      ::CertCloseStore(store, 0);
    } else {
      open.error = ::GetLastError();
    }
    open.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return open;
  }();
  return result;
}

}  // namespace base
