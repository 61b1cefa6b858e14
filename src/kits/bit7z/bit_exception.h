#pragma once
// Every failure of the archive layer surfaces as one exception type carrying the HRESULT that
// caused it and a message that names the archive or entry involved.

#include <windows.h>

#include <stdexcept>
#include <string>

namespace bit7z {

class BitException : public std::runtime_error {
 public:
  BitException(const std::string& message, HRESULT code) : std::runtime_error(message), code_(code) {}

  HRESULT hresultCode() const noexcept { return code_; }

 private:
  HRESULT code_;
};

}  // namespace bit7z
