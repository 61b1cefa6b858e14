#pragma once
// The self-update hand-off: the downloader policy request, the newer installer's download
// (verified against the policy's MD5 and held open until it has been started), the pictures
// and icon written for it, and the hand-over to it as a child process.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/scoped_handle.h"
#include "base/seam.h"
#include "impl/install_status.h"
#include "portable/webclient/winhttp_client.h"

class InstallImpl;

struct InstallerUpdateInfo {
  int32_t need_update = 0;
  int32_t policy_id = 0;
  int32_t supply_id = 0;
  std::string download_url;
  std::string md5;
};

// Throws nlohmann::json::exception when a key is missing or mistyped.
void InstallerUpdateInfoFromJson(const nlohmann::json& value, InstallerUpdateInfo& info);

// The policy request body (compact, keys in ascending order).
std::string MakeDownloaderPolicyBody();

std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo();

// A downloaded installer, verified and held: the file cannot be written, renamed or deleted
// by anyone else while `held` is open, and its folder (administrators and system only; the
// child's own libraries are looked for there first) cannot be renamed or replaced while
// `folder` is open.
struct LatestInstaller {
  std::wstring path;
  base::ScopedHandle held;
  base::ScopedHandle folder;
};

// The most the newer installer's download may write. The build holds the executable to a
// budget of 6 MB (tools/build.sh): a later version, or one that keeps its debug information
// (the test's stand-in child is 24 MB), gets room to grow past it, and a server cannot fill
// the disk in its place.
inline constexpr uint64_t kMaxInstallerBytes = 32u * 1024 * 1024;

// What ends the installer's download early: the run's stop flag, which the libcurl transfer
// looks at about once a second however the server behaves, and the WinHTTP request's cancel,
// which the run's stop cancels. Either may be null. Once the flag is set, no further transport
// is tried.
struct InstallerDownloadStop {
  const std::atomic<bool>* flag = nullptr;
  WinHttpCancel* cancel = nullptr;
};

// The newer installer, downloaded into a folder made afresh for it, "<md5>.<unique>" under the
// private folders' parent (GetPrivateFoldersParent: program data when elevated, else
// "install_update" in the product's temp), administrators-and-system only when elevated, and
// held from before the first byte is written. Nothing found at any earlier name is used. Empty
// when the MD5 text is not 32 hexadecimal digits, the folder cannot be made, the download fails
// on both transports (a body past kMaxInstallerBytes fails either, and so does one that takes
// longer than that bound's time at the floor rate, web_client::DownloadTotalTime), the download
// is stopped, or the file does not match the MD5 (the folder then goes again).
std::optional<LatestInstaller> GetLatestInstaller(const std::string& url, std::string md5,
                                                  const InstallerDownloadStop& stop = {});

std::wstring GetInstallerResPath(const std::string& folder, const std::string& file);

// The skin's pictures and the icon for the child, written to "installer_res\<app id>" when a
// target app is configured (the child reads them by that name): what stands at the name is
// removed without following links, the folder is then made afresh (administrators-only when
// this process is elevated; creation fails if anything took the name) and held while it is
// filled, and nothing is written through a link.
void ReleaseResourceForSelfUpdate();

// The configuration text the child gets as "from-source".
std::string MakeChildInstallSource();

// One picture of the window's skin by its name in the skin archive (at most `max_size` bytes),
// or nothing when the skin lacks it. The skin belongs to the window kit, above the engine:
// start-up hands the reader in once the skin is set up; until then the child gets no pictures.
using SkinPictureReader = std::function<std::optional<std::vector<uint8_t>>(const std::wstring& name, size_t max_size)>;
base::Seam<SkinPictureReader>& SkinPictureSeam();

// Absent: go on installing here. 106: handed over. 101: the child did not start and the
// single-instance mutex is lost. 102: the run was stopped (the window closed, the silent run's
// stop) while the newer installer was being fetched; the download ends at once.
std::optional<InstErrorCode> HandleSelfUpdate(InstallImpl& engine);

namespace self_update_seams {
// Starts the child (path, parameters); the process handle or null.
using ChildStarter = std::function<HANDLE(const std::wstring& path, const std::wstring& parameters)>;
extern base::Seam<ChildStarter> g_start_child;
// How long a parent with a window waits for its child's message (5 s).
extern base::Seam<std::chrono::milliseconds> g_child_wait;
}  // namespace self_update_seams
