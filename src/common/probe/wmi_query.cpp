/*
 * Runs a WQL query in ROOT\CIMV2 and collects one property of each returned object as text.
 * ComWmi::Query enters COM through ComScope for the length of the call and connects a locator to
 * the namespace. It sets impersonation with SetWmiProxyBlanket on the service proxy and then on
 * the enumerator, and reads the rows one at a time. RealWmi hands out one static ComWmi.
 */
#include "probe/wmi_query.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include "base/scoped_handle.h"
#include "log/logger.h"

namespace {

using base::ComPtr;

class ComScope {
 public:
  ComScope() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // RPC_E_CHANGED_MODE: the thread already lives in a single-threaded apartment, which
    // serves the query just as well; it is not ours to leave.
    usable_ = SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
    // S_FALSE, a thread already in the multithreaded apartment, also counts as success and needs
    // its matching CoUninitialize; RPC_E_CHANGED_MODE takes none.
    owned_ = SUCCEEDED(hr);
  }
  ~ComScope() {
    if (owned_) ::CoUninitialize();
  }
  bool usable() const { return usable_; }

 private:
  bool usable_ = false;
  bool owned_ = false;
};

class ComWmi final : public WmiSource {
 public:
  std::optional<std::vector<std::optional<std::wstring>>> Query(const std::wstring& wql, const std::wstring& property,
                                                                bool first_only) override {
    // Declared before every ComPtr, so it is destroyed after them and COM stays entered until the
    // last interface is released.
    ComScope com;
    if (!com.usable()) return std::nullopt;
    ComPtr<IWbemLocator> locator;
    if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  locator.put_void()))) {
      return std::nullopt;
    }
    ComPtr<IWbemServices> services;
    BSTR ns = ::SysAllocString(L"ROOT\\CIMV2");
    const HRESULT connected = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put());
    ::SysFreeString(ns);
    if (FAILED(connected)) return std::nullopt;
    if (!SetWmiProxyBlanket(services.get())) return std::nullopt;
    ComPtr<IEnumWbemClassObject> rows;
    BSTR language = ::SysAllocString(L"WQL");
    BSTR text = ::SysAllocString(wql.c_str());
    const long flags = first_only ? (WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY) : WBEM_FLAG_FORWARD_ONLY;
    const HRESULT queried = services->ExecQuery(language, text, flags, nullptr, rows.put());
    ::SysFreeString(language);
    ::SysFreeString(text);
    if (FAILED(queried) || !rows.get() || !SetWmiProxyBlanket(rows.get())) return std::nullopt;

    std::vector<std::optional<std::wstring>> values;
    for (;;) {
      ComPtr<IWbemClassObject> row;
      ULONG returned = 0;
      // Any status other than WBEM_S_NO_ERROR ends the loop, so a failure partway through gives
      // the rows read so far rather than no value.
      if (rows->Next(WBEM_INFINITE, 1, row.put(), &returned) != WBEM_S_NO_ERROR || returned == 0) break;
      VARIANT value;
      ::VariantInit(&value);
      std::optional<std::wstring> entry;
      // A property that is missing, not text or null still adds an empty entry, keeping one entry
      // per row.
      if (SUCCEEDED(row->Get(property.c_str(), 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR &&
          value.bstrVal) {
        // The length comes from SysStringLen, so embedded null characters are kept.
        entry = std::wstring(value.bstrVal, ::SysStringLen(value.bstrVal));
      }
      ::VariantClear(&value);
      values.push_back(std::move(entry));
      if (first_only) break;
    }
    return values;
  }
};

}  // namespace

bool SetWmiProxyBlanket(IUnknown* proxy) {
  const HRESULT set = ::CoSetProxyBlanket(proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                          RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  // E_NOINTERFACE: an object of this process, not a proxy; its calls need no blanket.
  if (SUCCEEDED(set) || set == E_NOINTERFACE) return true;
  LOG("WMI proxy's security not set: {:#x}", static_cast<uint32_t>(set));
  return false;
}

WmiSource& RealWmi() {
  static ComWmi wmi;
  return wmi;
}
