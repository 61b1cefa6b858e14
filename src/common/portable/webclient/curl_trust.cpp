#include "portable/webclient/curl_trust.h"

#include <windows.h>
#include <wincrypt.h>

#include <mutex>
#include <string>

#include "base/scoped_handle.h"
#include "base/system_helpers.h"
#include "portable/webclient/server_trust.h"


namespace web_client {

namespace {

std::string PemOf(const CERT_CONTEXT* cert) {
  DWORD size = 0;
  if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr, &size)) {
    return {};
  }
  std::string pem(size, '\0');
  if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, pem.data(), &size)) {
    return {};
  }
  pem.resize(size);
  return pem;
}

// The machine's trusted roots as PEM, read once: they change only with an update of Windows.
// Never destroyed: a warm-up thread may still be reading them while the process exits.
const std::string& SystemRootsPem() {
  static std::once_flag once;
  static const std::string* roots = nullptr;
  std::call_once(once, [] { roots = new std::string(ReadMachineRootsPem()); });
  return *roots;
}

// Every handshake's chain check asks crypt32 for revocation, and crypt32 loads the revocation
// provider for the check and may unload it afterwards; held loaded for the process, a check no
// longer pays for loading it and the libraries it pulls in (tens of ms each time under Wine).
// Only from the system folder: the installer may run from a folder others can write.
void KeepRevocationProviderLoaded() {
  static std::once_flag once;
  std::call_once(once, [] { ::LoadLibraryExW(L"cryptnet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); });
}

}  // namespace

std::string ReadMachineRootsPem() {
  std::string pem;
  // The local machine's store, not the current user's: the installer runs elevated, and the
  // user's own store is the user's to add to.
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                         CERT_STORE_READONLY_FLAG,
                                     L"ROOT");
  if (!store) return pem;  // nothing but the bundle is trusted
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) pem += PemOf(cert);
  ::CertCloseStore(store, 0);
  return pem;
}

void PrepareCertificatePolicy() {
  KeepRevocationProviderLoaded();
  SystemRootsPem();
}

void ApplyCertificatePolicy(CURL* curl, const std::string& bundle_utf8) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // A revocation answer that cannot be had (offline, no distribution point) does not refuse.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);

  PrepareCertificatePolicy();
  std::string trusted = SystemRootsPem();
  if (!bundle_utf8.empty()) {
    std::string extra;
    if (!ReadCaBundle(Utf8ToWide(bundle_utf8), extra)) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, bundle_utf8.c_str());
      return;
    }
    trusted += '\n';
    trusted += extra;
  }
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_blob blob{trusted.data(), trusted.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace web_client
