#include "base/process_winsock.h"

#include <winsock2.h>

namespace base {

int StartWinsockForProcess() {
  // A function-local static: its initialisation is serialised, so only one thread ever calls.
  static const int error = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return error;
}

}  // namespace base
