// Stand-in for the identity library in tests. Its behaviour is read from the environment at
// every call, so one loaded copy serves every case:
//   VESKO_STUB_A1     "ok" (default), "fail", or "fail-with-params" (refuses a non-empty
//                     parameter text)
//   VESKO_STUB_B      "ok" (default) or "fail"
//   VESKO_STUB_ID     the id text "b" hands out (default "stub-identity")
//   VESKO_STUB_RECORD a file that receives one line per "a1" call: flag, tab, parameter text
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string Env(const char* name, const char* fallback) {
  char value[512] = {};
  const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof(value));
  return n == 0 || n >= sizeof(value) ? std::string(fallback) : std::string(value, n);
}

}  // namespace

extern "C" __declspec(dllexport) int __cdecl a1(const char* app_key, int zero, const char* empty1, const char* params,
                                                const char* empty2, unsigned char flag) {
  const std::string record = Env("VESKO_STUB_RECORD", "");
  if (!record.empty()) {
    if (FILE* f = std::fopen(record.c_str(), "ab")) {
      std::fprintf(f, "%u\t%s\t%s\t%d\t%s\t%s\n", flag, params ? params : "(null)", app_key ? app_key : "(null)",
                   zero, empty1 ? empty1 : "(null)", empty2 ? empty2 : "(null)");
      std::fclose(f);
    }
  }
  const std::string mode = Env("VESKO_STUB_A1", "ok");
  if (mode == "fail") return 1;
  if (mode == "fail-with-params" && params && *params) return 2;
  return 0;
}

extern "C" __declspec(dllexport) int __cdecl b(const char* app_key, char* buffer, int size) {
  if (Env("VESKO_STUB_B", "ok") != "ok" || !app_key || !buffer || size <= 0) return 1;
  const std::string id = Env("VESKO_STUB_ID", "stub-identity");
  std::memset(buffer, 0, static_cast<size_t>(size));
  std::memcpy(buffer, id.data(), std::min<size_t>(id.size(), static_cast<size_t>(size) - 1));
  return 0;
}
