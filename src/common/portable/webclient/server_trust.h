#pragma once
// Which HTTPS servers both clients accept: a chain that ends at one of the local machine's
// trusted roots or at an authority of the admin's PEM bundle, naming the host asked for. What
// the current user adds to their own stores is never trusted.

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "base/scoped_handle.h"

namespace web_client {

struct CertStoreTraits {
  static HCERTSTORE Invalid() noexcept { return nullptr; }
  static bool IsValid(HCERTSTORE store) noexcept { return store != nullptr; }
  static void Close(HCERTSTORE store) noexcept { ::CertCloseStore(store, 0); }
};
using ScopedCertStore = base::ScopedResource<HCERTSTORE, CertStoreTraits>;

// Reads a PEM bundle of at most 1 MiB whole; false when it cannot be read or is larger.
bool ReadCaBundle(const std::wstring& path, std::string& out);

// The trusted roots: the local machine's Root store plus every certificate of the bundle at
// `bundle_path` (none when empty). 0 and the store, or the error that kept a named bundle
// from being read or a certificate of it from being taken (a bundle that cannot be used
// trusts nothing more, and nothing less: the caller refuses). A machine store that cannot be
// opened leaves the bundle only.
DWORD OpenTrustedRoots(const std::wstring& bundle_path, ScopedCertStore& roots);

// 0 when `server`'s chain (built with the certificates the server sent beside it, in its
// store) ends at one of `roots`, is valid now for server authentication and names `host`;
// else the chain policy's CERT_E_* / TRUST_E_* code, or the Win32 error that kept the chain
// from being built.
DWORD VerifyServerChain(const CERT_CONTEXT* server, const std::wstring& host, HCERTSTORE roots);

}  // namespace web_client
