#pragma once
// Which proxy a transfer of this process takes, one rule for both HTTP clients and the download
// kit: elevated, only the machine's WinHTTP proxy setting (or none) serves. The environment and
// the current user's settings belong to processes the user controls; an elevated process that
// read them would send its requests where the user says.

#include <windows.h>

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <string>

#include "base/seam.h"

namespace web_client {

// The machine's WinHTTP proxy setting: a WinHTTP proxy list ("host:port", or entries
// "scheme=host:port" apart by ';' or blanks) and its bypass list; both empty for none.
struct MachineProxySetting {
  std::wstring proxy;
  std::wstring bypass;
};

// libcurl's form of a proxy choice: CURLOPT_PROXY ("" for a direct connection) and
// CURLOPT_NOPROXY (hosts that go direct, "" for none).
struct CurlProxy {
  std::string proxy;
  std::string no_proxy;
};

struct ProxySeams {
  // Whether this process runs elevated.
  static base::Seam<std::function<bool()>>& Elevated();
  // Reads the machine's WinHTTP proxy setting; 0, or the system's error.
  static base::Seam<std::function<DWORD(MachineProxySetting&)>>& MachineProxy();
};

// The machine's setting when elevated (none when it cannot be read, with a log line); nullopt
// when not elevated, where each client keeps its own defaults.
std::optional<MachineProxySetting> ElevatedProxySetting();

// The setting in libcurl's form for a transfer to `url`: the list's entry for the URL's scheme,
// else its entry without a scheme, else none. Bypass entries libcurl can express are kept
// ("*", names, "*.name" as ".name", addresses); "<local>" and other patterns are dropped, so
// those hosts go through the proxy.
CurlProxy CurlProxyFor(const MachineProxySetting& setting, const std::string& url);

// ElevatedProxySetting in libcurl's form; nullopt when not elevated.
std::optional<CurlProxy> ElevatedCurlProxy(const std::string& url);

// Sets the handle's proxy and no-proxy list explicitly when elevated, so that libcurl never
// reads its proxy environment variables there; leaves the handle alone otherwise.
void ApplyProxyChoice(CURL* curl, const std::string& url);

}  // namespace web_client
