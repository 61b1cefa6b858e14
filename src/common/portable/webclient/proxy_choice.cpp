/*
 * Turns the machine's WinHTTP proxy setting into libcurl's proxy and no-proxy options, but only
 * for an elevated process. ApplyProxyChoice asks ElevatedCurlProxy, which asks
 * ElevatedProxySetting; that one goes through the two seams, so the elevation test and the
 * setting's reader are reached the same way each time. CurlProxyFor depends on nothing but its
 * arguments: it picks one entry of the proxy list for the URL's scheme and rewrites the bypass
 * list as libcurl's comma-separated list.
 */
#include "portable/webclient/proxy_choice.h"

#include <winhttp.h>

#include <cwctype>
#include <vector>

#include "base/system_helpers.h"
#include "log/logger.h"

namespace web_client {

namespace {

DWORD ReadMachineProxySetting(MachineProxySetting& setting) {
  WINHTTP_PROXY_INFO info{};
  // On failure nothing is copied into `setting` and the system's error goes back;
  // ElevatedProxySetting then goes direct.
  if (!::WinHttpGetDefaultProxyConfiguration(&info)) return ::GetLastError();
  // Only a named proxy fills the setting; any other access type leaves both strings empty, which
  // means a direct connection.
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    if (info.lpszProxy) setting.proxy = info.lpszProxy;
    if (info.lpszProxyBypass) setting.bypass = info.lpszProxyBypass;
  }
  // Both strings are freed whatever the access type, since WinHTTP allocates them either way.
  if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
  return ERROR_SUCCESS;
}

// WinHTTP's lists are apart by ';' or white space.
std::vector<std::wstring> SplitList(const std::wstring& list) {
  std::vector<std::wstring> items;
  std::wstring item;
  for (const wchar_t c : list) {
    // Runs of separators give no empty items: "a; ;b" yields "a" and "b".
    if (c == L';' || std::iswspace(c)) {
      if (!item.empty()) items.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring SchemeOf(const std::string& url) {
  const size_t end = url.find("://");
  // A URL without "://" has no scheme, so only an entry without a scheme can serve it.
  return end == std::string::npos ? std::wstring() : Lower(Utf8ToWide(url.substr(0, end)));
}

// One bypass entry as libcurl's no-proxy list can hold it, or "" when it cannot.
std::wstring CurlBypassEntry(std::wstring entry) {
  if (entry.empty() || entry.front() == L'<') return L"";  // "<local>", "<-loopback>"
  if (const size_t scheme_end = entry.find(L"://"); scheme_end != std::wstring::npos) {
    entry.erase(0, scheme_end + 3);
  }
  if (entry == L"*") return entry;
  // libcurl takes ".name" for the name and every name below it.
  if (entry.size() > 2 && entry.compare(0, 2, L"*.") == 0) entry.erase(0, 1);
  // Any other wildcard is beyond libcurl's list, so "10.*" is dropped, and so is "*." (too short
  // to be rewritten, and still holding '*').
  if (entry.empty() || entry.find(L'*') != std::wstring::npos) return L"";
  return entry;
}

}  // namespace

base::Seam<std::function<bool()>>& ProxySeams::Elevated() {
  static base::Seam<std::function<bool()>> seam{std::function<bool()>(&IsProcessElevated)};
  return seam;
}

base::Seam<std::function<DWORD(MachineProxySetting&)>>& ProxySeams::MachineProxy() {
  static base::Seam<std::function<DWORD(MachineProxySetting&)>> seam{
      std::function<DWORD(MachineProxySetting&)>(&ReadMachineProxySetting)};
  return seam;
}

std::optional<MachineProxySetting> ElevatedProxySetting() {
  if (!ProxySeams::Elevated().Get()()) return std::nullopt;
  MachineProxySetting setting;
  if (const DWORD error = ProxySeams::MachineProxy().Get()(setting); error != ERROR_SUCCESS) {
    LOG("machine proxy setting not read, going direct: {}", error);
    // A setting that cannot be read still yields a setting, an empty one, so the process goes
    // direct rather than falling back to the environment.
    return MachineProxySetting{};
  }
  return setting;
}

CurlProxy CurlProxyFor(const MachineProxySetting& setting, const std::string& url) {
  const std::wstring scheme = SchemeOf(url);
  std::wstring for_scheme;
  std::wstring for_all;
  for (const std::wstring& entry : SplitList(setting.proxy)) {
    const size_t equals = entry.find(L'=');
    // An entry with no '=', or whose first '=' comes after "://" (a URL with a query), names the
    // proxy for every scheme; only the first such entry counts.
    if (equals == std::wstring::npos || entry.find(L"://") < equals) {
      if (for_all.empty()) for_all = entry;
    } else if (for_scheme.empty() && !scheme.empty() && Lower(entry.substr(0, equals)) == scheme) {
      for_scheme = entry.substr(equals + 1);
    }
  }
  CurlProxy choice;
  choice.proxy = WideToUtf8(!for_scheme.empty() ? for_scheme : for_all);
  // With no proxy there is nothing to bypass, so no_proxy stays empty.
  if (choice.proxy.empty()) return choice;
  std::wstring no_proxy;
  for (const std::wstring& entry : SplitList(setting.bypass)) {
    const std::wstring kept = CurlBypassEntry(entry);
    if (kept.empty()) continue;
    if (!no_proxy.empty()) no_proxy += L',';
    no_proxy += kept;
  }
  choice.no_proxy = WideToUtf8(no_proxy);
  return choice;
}

std::optional<CurlProxy> ElevatedCurlProxy(const std::string& url) {
  const std::optional<MachineProxySetting> setting = ElevatedProxySetting();
  if (!setting) return std::nullopt;
  return CurlProxyFor(*setting, url);
}

void ApplyProxyChoice(CURL* curl, const std::string& url) {
  const std::optional<CurlProxy> choice = ElevatedCurlProxy(url);
  if (!choice) return;
  // Both are set even when empty: an unset option is where libcurl reads the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, choice->proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, choice->no_proxy.c_str());
}

}  // namespace web_client
