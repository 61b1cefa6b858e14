// The chain check the WinHTTP client makes itself, on the loopback servers' certificates. A
// program of its own: under Wine a root added to the machine's store stays in the process's
// copy of it after the registry is put back, so no earlier test may have added one.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <filesystem>
#include <string>
#include <vector>

#include "portable/webclient/server_trust.h"
#include "registry_redirect.h"
#include "scratch.h"
#include "test_certs.h"

namespace {

// The certificate of a PEM file as a context of its own.
const CERT_CONTEXT* CertificateOf(const std::filesystem::path& pem_file) {
  const std::string pem = test::ReadFileBytes(pem_file);
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return nullptr;
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) return nullptr;
  return ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
}

// The WinHTTP client's own check: a chain to the bundle's CA or a machine root, for the host the
// certificate names, passes; a wrong host, a self-signed server, a CA only in the user's store, or
// no bundle fail; a named bundle that cannot be read trusts nothing.
TEST(ServerTrustTest, ChainEndsAtMachineRootOrBundleAndNamesTheHost) {
  const CERT_CONTEXT* issued = CertificateOf(test::ServerCertPath(true));
  const CERT_CONTEXT* self_signed = CertificateOf(test::UntrustedCertPath());
  const CERT_CONTEXT* ca = CertificateOf(test::TestCaBundlePath());
  ASSERT_NE(issued, nullptr);
  ASSERT_NE(self_signed, nullptr);
  ASSERT_NE(ca, nullptr);
  test::ScratchDir dir;
  test::ScopedRegistryRedirect registry;
  const std::wstring bundle = test::TestCaBundlePath().wstring();

  struct Case {
    const char* what;
    const CERT_CONTEXT* server;
    std::wstring bundle;
    std::wstring host;
    DWORD expected;
  };
  const Case cases[] = {
      {"issued by the bundle's CA", issued, bundle, L"localhost", 0},
      {"issued by the bundle's CA, by address", issued, bundle, L"127.0.0.1", 0},
      {"name not in the certificate", issued, bundle, L"wrong.invalid", static_cast<DWORD>(CERT_E_CN_NO_MATCH)},
      {"self-signed", self_signed, bundle, L"localhost", static_cast<DWORD>(CERT_E_UNTRUSTEDROOT)},
      // Its issuer is in no store the chain may use: the chain ends short of any root.
      {"test CA without the bundle", issued, L"", L"localhost", static_cast<DWORD>(CERT_E_CHAINING)},
  };
  auto verify = [](const std::wstring& bundle, const CERT_CONTEXT* server, const std::wstring& host) {
    web_client::ScopedCertStore roots;
    const DWORD opened = web_client::OpenTrustedRoots(bundle, roots);
    return opened != 0 ? opened : web_client::VerifyServerChain(server, host, roots.get());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verify(c.bundle, c.server, c.host), c.expected);
  }
  EXPECT_NE(verify((dir / L"absent.pem").wstring(), issued, L"localhost"), 0u);

  // A root the user put into their own store is not trusted; the same root in the machine's is.
  auto add_root = [&](DWORD location) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"ROOT");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(::CertAddCertificateContextToStore(store, ca, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    ::CertCloseStore(store, 0);
  };
  add_root(CERT_SYSTEM_STORE_CURRENT_USER);
  // Whether the chain reaches the user's copy (then an untrusted root) or stops short of it
  // depends on which stores the system lets a chain draw on.
  const DWORD user_root = verify(L"", issued, L"localhost");
  EXPECT_TRUE(user_root == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) || user_root == static_cast<DWORD>(CERT_E_CHAINING))
      << "the user's root is trusted: " << std::hex << user_root;
  add_root(CERT_SYSTEM_STORE_LOCAL_MACHINE);
  EXPECT_EQ(verify(L"", issued, L"localhost"), 0u) << "the machine's root is not trusted";

  for (const CERT_CONTEXT* cert : {issued, self_signed, ca}) ::CertFreeCertificateContext(cert);
}

}  // namespace
