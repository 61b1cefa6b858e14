#pragma once
// WMI queries in namespace ROOT\CIMV2 behind a seam.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

// Declared, not included: COM's headers define `interface` as a keyword-like macro, which every
// includer of this header would then inherit.
struct IUnknown;

class WmiSource {
 public:
  virtual ~WmiSource() = default;
  // One entry per returned object: the property's text, or no value when it is not text.
  // No value at all when COM, the connection or the query failed. first_only stops after
  // the first object.
  virtual std::optional<std::vector<std::optional<std::wstring>>> Query(const std::wstring& wql,
                                                                        const std::wstring& property,
                                                                        bool first_only) = 0;
};

// The real service. It runs in the calling thread's COM apartment when the thread has one
// (whatever its model) and otherwise enters the multithreaded one for the call only. It sets no
// process-wide COM security (start-up's, base/com_security.h, governs every other call): WMI's
// own proxies get what WMI needs.
WmiSource& RealWmi();

// Impersonation for WMI on one of its proxies (the service, an enumerator): WMI answers with the
// caller's rights, which an identify-level process default does not give it. True when set, or
// when `proxy` is an object of this process (no proxy, nothing to set); false with a log line.
bool SetWmiProxyBlanket(IUnknown* proxy);
