/*
 * Decides which server certificate chains are accepted, using crypt32. OpenTrustedRoots builds a
 * fresh in-memory store from the machine's Root store and the certificates of an optional PEM
 * bundle, read through ReadCaBundle and AddPemCertificates. VerifyServerChain then builds the
 * server's chain with an engine anchored only in that store and checks it against the SSL policy
 * and then against the chain's own error flags. A caller opens the roots first and passes the
 * store to each verification.
 */
#include "portable/webclient/server_trust.h"

#include <cstring>
#include <string_view>

#include "base/scoped_handle.h"

namespace web_client {

namespace {

// Bundles beyond this are not CA bundles; libcurl applies the same bound to files it reads.
constexpr LONGLONG kMaxBundleBytes = 1 << 20;

// Owners for the chain engine and the chain context, so every early return frees them.
struct ChainEngineTraits {
  static HCERTCHAINENGINE Invalid() noexcept { return nullptr; }
  static bool IsValid(HCERTCHAINENGINE engine) noexcept { return engine != nullptr; }
  static void Close(HCERTCHAINENGINE engine) noexcept { ::CertFreeCertificateChainEngine(engine); }
};

struct ChainTraits {
  static const CERT_CHAIN_CONTEXT* Invalid() noexcept { return nullptr; }
  static bool IsValid(const CERT_CHAIN_CONTEXT* chain) noexcept { return chain != nullptr; }
  static void Close(const CERT_CHAIN_CONTEXT* chain) noexcept { ::CertFreeCertificateChain(chain); }
};

// Some crypt32 failures leave the last error at 0; the fallback keeps such a failure from reading
// as success.
DWORD LastErrorOr(DWORD fallback) {
  const DWORD error = ::GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}

// Adds every "BEGIN CERTIFICATE" block of `pem` to `store`; 0 or the first block's error.
DWORD AddPemCertificates(const std::string& pem, HCERTSTORE store) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t at = 0;
  // Text outside the markers, such as notes between blocks, is skipped.
  while ((at = pem.find(kBegin, at)) != std::string::npos) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
    const size_t stop = end + kEnd.size();
    const std::string block = pem.substr(at, stop - at);
    DWORD size = 0;
    // The first call only sizes the decoded DER; the second fills it.
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
      return LastErrorOr(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    }
    std::string der(size, '\0');
    // CERT_STORE_ADD_USE_EXISTING makes a certificate already present, from the machine store or
    // earlier in the bundle, a success rather than an error.
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) ||
        !::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                            size, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      return LastErrorOr(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    }
    // Certificates of earlier blocks stay in the store when a later block fails; OpenTrustedRoots
    // then drops the whole store.
    at = stop;
  }
  return ERROR_SUCCESS;
}

}  // namespace

bool ReadCaBundle(const std::wstring& path, std::string& out) {
  // If `path` names a pipe, the security flags let its server identify this process's user but not
  // act as that user.
  const base::ScopedHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  LARGE_INTEGER size{};
  // An empty file passes and leaves `out` empty; after a later failure `out` may already hold part
  // of the file.
  if (!file || !::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxBundleBytes) return false;
  out.assign(static_cast<size_t>(size.QuadPart), '\0');
  size_t offset = 0;
  while (offset < out.size()) {
    DWORD got = 0;
    // ReadFile may return fewer bytes than asked, hence the loop; the remainder is at most 1 MiB,
    // so it fits a DWORD.
    if (!::ReadFile(file.get(), out.data() + offset, static_cast<DWORD>(out.size() - offset), &got, nullptr)) return false;
    if (got == 0) break;  // the file shrank since its size was read
    offset += got;
  }
  out.resize(offset);
  return true;
}

DWORD OpenTrustedRoots(const std::wstring& bundle_path, ScopedCertStore& roots) {
  // A new store on each call, so one caller's roots never change another's.
  ScopedCertStore store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return LastErrorOr(ERROR_OUTOFMEMORY);
  // The local machine's store, not the current user's: the user's own store is the user's to add to.
  const ScopedCertStore machine(::CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, L"ROOT"));
  if (machine) {
    const CERT_CONTEXT* cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(machine.get(), cert)) != nullptr) {
      ::CertAddCertificateContextToStore(store.get(), cert, CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
  }
  if (!bundle_path.empty()) {
    std::string pem;
    if (!ReadCaBundle(bundle_path, pem)) return LastErrorOr(ERROR_INVALID_DATA);
    if (const DWORD error = AddPemCertificates(pem, store.get()); error != ERROR_SUCCESS) return error;
  }
  // `roots` is replaced only on success; on an error it keeps what it held.
  roots = std::move(store);
  return ERROR_SUCCESS;
}

DWORD VerifyServerChain(const CERT_CONTEXT* server, const std::wstring& host, HCERTSTORE roots) {
  if (!server || !roots || host.empty()) return ERROR_INVALID_PARAMETER;
  // Only these roots anchor a chain: not the current user's store, not the system's default.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof(config);
  // hExclusiveRoot makes this store the only set of anchors the engine accepts.
  config.hExclusiveRoot = roots;
  base::ScopedResource<HCERTCHAINENGINE, ChainEngineTraits> engine;
  if (!::CertCreateCertificateChainEngine(&config, engine.put())) return LastErrorOr(ERROR_INVALID_FUNCTION);

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  // The leaf must be valid for server authentication; with a single identifier, AND and OR match
  // alike.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  base::ScopedResource<const CERT_CHAIN_CONTEXT*, ChainTraits> chain;
  // The server certificate's own store supplies the intermediates the server sent.
  if (!::CertGetCertificateChain(engine.get(), server, nullptr, server->hCertStore, &para, 0, nullptr,
                                 chain.put())) {
    return LastErrorOr(static_cast<DWORD>(CERT_E_CHAINING));
  }

  // A copy, since pwszServerName takes a non-const pointer.
  std::wstring name = host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  // FALSE here means the policy could not be checked at all; the verdict itself comes back in
  // status.dwError.
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return LastErrorOr(static_cast<DWORD>(TRUST_E_FAIL));
  }
  if (status.dwError != ERROR_SUCCESS) return status.dwError;
  // The chain's own verdict as well: not every policy implementation refuses a chain that ends
  // short of any root (Wine's passes it). Only a revocation answer that cannot be had is let go,
  // as libcurl's transfers let it go.
  const DWORD errors = chain.get()->TrustStatus.dwErrorStatus &
                       ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  // Checked in this order, so a chain with several faults reports the first: a partial chain
  // before an untrusted root, an expired one before a revoked one; any flag not named gives
  // TRUST_E_FAIL.
  if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<DWORD>(CERT_E_CHAINING);
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (errors & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CERT_E_REVOKED);
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  if (errors != 0) return static_cast<DWORD>(TRUST_E_FAIL);
  return ERROR_SUCCESS;
}

}  // namespace web_client
