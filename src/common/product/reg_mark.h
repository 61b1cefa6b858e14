#pragma once
// A named one-bit mark kept for the user as a REG_QWORD under the product key's "Mark".

#include <string>

class RegMark {
 public:
  explicit RegMark(const std::wstring& name);
  bool IsSet() const;
  bool Set();

 private:
  std::wstring name_;
  std::wstring key_;
};
