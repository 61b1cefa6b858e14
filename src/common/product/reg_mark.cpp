/*
 * Keeps the mark under the key MultiInst's GetRegKey(0) gives plus "\Mark" in HKCU; IsSet treats
 * any nonzero value as set.
 */
#include "product/reg_mark.h"

#include <windows.h>

#include "base/registry.h"
#include "product/multi_inst.h"

RegMark::RegMark(const std::wstring& name)
    : name_(name), key_(MultiInst::GetInstance().GetRegKey(0) + L"\\" + L"Mark") {}

bool RegMark::IsSet() const { return RegGetQword(HKEY_CURRENT_USER, key_, name_, 0) != 0; }

bool RegMark::Set() { return RegSetQword(HKEY_CURRENT_USER, key_, name_, 1); }
