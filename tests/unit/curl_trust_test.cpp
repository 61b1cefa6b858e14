// Which servers libcurl's HTTPS transfers accept: the CA bundle, the host name, an unreadable
// bundle, and a TLS 1.2-only handshake, each against a loopback server.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <curl/curl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "portable/webclient/curl_trust.h"
#include "registry_redirect.h"
#include "scratch.h"
#include "test_certs.h"

namespace {

using test::LoopbackServer;

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

struct Case {
  const char* what;
  LoopbackServer::Transport transport;
  enum Bundle { kTestCa, kNone, kMissing } bundle;
  const char* host;  // the name the client connects to (always reaching 127.0.0.1)
  bool tls12_only;
  CURLcode expected;
};

// Runs first, before anything in this process has loaded the system's roots. Under Wine the
// first process to open the Root store loads the host's roots (and with them the default
// crypto provider) while the others wait on a named semaphore and skip that work; holding the
// semaphore's count here plays such a process. The transfer then runs under a redirected
// registry, where the provider's registration cannot be found unless it was looked up before.
TEST(CurlTrustTest, VerifiesUnderARedirectedRegistryWhenAnotherProcessLoadedTheRoots) {
  HANDLE loaded_elsewhere = ::CreateSemaphoreW(nullptr, 1, 1, L"crypt32_root_semaphore");
  ASSERT_NE(loaded_elsewhere, nullptr);
  { LoopbackServer warm_up(LoopbackServer::Transport::kHttps); }
  {
    test::ScopedRegistryRedirect registry;
    LoopbackServer server(LoopbackServer::Transport::kHttps);
    server.ServeBytes("/f", "body");
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/f";
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    web_client::ApplyCertificatePolicy(curl, Utf8(test::TestCaBundlePath()));
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << error;
    curl_easy_cleanup(curl);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  ::CloseHandle(loaded_elsewhere);
}

TEST(CurlTrustTest, AcceptsOnlyServersTheBundleVouchesForUnderTheirOwnName) {
  const Case cases[] = {
      {"issued by the bundle's CA", LoopbackServer::Transport::kHttps, Case::kTestCa, "127.0.0.1", false, CURLE_OK},
      {"TLS 1.2 only", LoopbackServer::Transport::kHttps, Case::kTestCa, "localhost", true, CURLE_OK},
      {"self-signed", LoopbackServer::Transport::kHttpsUntrusted, Case::kTestCa, "127.0.0.1", false,
       CURLE_PEER_FAILED_VERIFICATION},
      {"test CA without the bundle", LoopbackServer::Transport::kHttps, Case::kNone, "127.0.0.1", false,
       CURLE_PEER_FAILED_VERIFICATION},
      {"name not in the certificate", LoopbackServer::Transport::kHttps, Case::kTestCa, "wrong.invalid", false,
       CURLE_PEER_FAILED_VERIFICATION},
      {"bundle named but missing", LoopbackServer::Transport::kHttps, Case::kMissing, "127.0.0.1", false,
       CURLE_SSL_CACERT_BADFILE},
  };
  test::ScratchDir dir;
  // The servers' OpenSSL reads the machine registry once, before the transfers' registry is redirected.
  { LoopbackServer warm_up(LoopbackServer::Transport::kHttps); }
  test::ScopedRegistryRedirect registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(c.transport);
    server.ServeBytes("/f", "body");
    const std::string port = std::to_string(server.port());
    const std::string url = std::string("https://") + c.host + ":" + port + "/f";
    std::string bundle;
    if (c.bundle == Case::kTestCa) bundle = Utf8(test::TestCaBundlePath());
    if (c.bundle == Case::kMissing) bundle = Utf8(dir / L"absent.pem");

    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_slist* resolve = curl_slist_append(nullptr, (std::string(c.host) + ":" + port + ":127.0.0.1").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    if (c.tls12_only) {
      curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    web_client::ApplyCertificatePolicy(curl, bundle);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);

    EXPECT_EQ(code, c.expected) << error;
    EXPECT_EQ(status, c.expected == CURLE_OK ? 200 : 0);
    EXPECT_EQ(server.requests().size(), c.expected == CURLE_OK ? 1u : 0u);
  }
}

// The installer runs elevated: a root the user put into their own store is not trusted, one in
// the machine's store is.
TEST(CurlTrustTest, TrustsTheMachinesRootsNotTheUsers) {
  const std::string bundle = test::ReadFileBytes(test::TestCaBundlePath());
  DWORD size = 0;
  ASSERT_TRUE(::CryptStringToBinaryA(bundle.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
  std::vector<BYTE> der(size);
  ASSERT_TRUE(::CryptStringToBinaryA(bundle.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr));
  // The certificate's first line of base64, as any PEM writer puts it.
  const size_t body = bundle.find('\n') + 1;
  const std::string first_line = bundle.substr(body, 64);
  ASSERT_EQ(first_line.find_first_of("\r\n-"), std::string::npos) << first_line;
  ASSERT_EQ(web_client::ReadMachineRootsPem().find(first_line), std::string::npos) << "the test CA is a root already";

  test::ScopedRegistryRedirect registry;
  auto add_root = [&](DWORD location) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"ROOT");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    ::CertCloseStore(store, 0);
  };
  add_root(CERT_SYSTEM_STORE_CURRENT_USER);
  EXPECT_EQ(web_client::ReadMachineRootsPem().find(first_line), std::string::npos) << "the user's root is trusted";
  add_root(CERT_SYSTEM_STORE_LOCAL_MACHINE);
  EXPECT_NE(web_client::ReadMachineRootsPem().find(first_line), std::string::npos) << "the machine's root is not seen";
}

}  // namespace
