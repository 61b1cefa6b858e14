#pragma once
// The maker's and the product's names as they appear in folders, registry keys, file and
// program names. Every path literal that carries one of them is built from these.

namespace product_names {

inline constexpr wchar_t kMaker[] = L"Pelkrow";
inline constexpr wchar_t kProduct[] = L"Corvane";
// HKLM/HKCU key of the product, before the per-install suffix some builds add.
inline constexpr wchar_t kProductRegKey[] = L"SOFTWARE\\Pelkrow\\Corvane";
// The data folder's registry value and folder name.
inline constexpr wchar_t kDataFolder[] = L"CorvaneData";
// The folder an elevated run copies the identity library into before it loads it,
// "<stem>.<32 hexadecimal digits>" in the private folders' parent; the library stays mapped
// until the process ends, so the next start removes the folder.
inline constexpr wchar_t kIdentityCopyStem[] = L"vesko";
// The temp folder an elevated run gives each program it starts, "<stem>.<32 hexadecimal
// digits>" in the private folders' parent; removed when the program ends, else at the next start.
inline constexpr wchar_t kChildTempStem[] = L"childtemp";

inline constexpr wchar_t kEngineExe[] = L"Corvane.exe";
inline constexpr wchar_t kStoreExe[] = L"CorvaneStore.exe";
inline constexpr wchar_t kLauncherExe[] = L"CorvaneLauncher.exe";
inline constexpr char kInstallerExe[] = "CorvaneInstaller.exe";

}  // namespace product_names
