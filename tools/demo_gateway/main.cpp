// The demo gateway: a local stand-in for the maker's gateway and download host. It answers
// the install-source, app-detail, component-list and downloader-policy requests and serves the
// component archives (with ranges), over HTTPS with the build's test certificate, on one port.
//
// usage: demo_gateway.exe --port <n> --site <folder> [--stop-file <path>]
//   <folder> holds components.json, install_config.json and files/*.7z (make-demo-site.sh).
// It runs until the stop file exists (checked every 200 ms) or for at most an hour.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "loopback_server.h"

namespace {

// Requests one connection may carry before the server closes it (a common web server default).
constexpr size_t kRequestsPerConnection = 100;
// Connections served at once: more than one client opens (a download's slices and the
// client's idle kept-alive connections), as a real host serves them, so that none waits here.
constexpr size_t kWorkers = 32;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

test::HttpReply Json(const nlohmann::json& value) {
  return test::HttpReply{200, value.dump(), "application/json", {}};
}

// The app the request names, as the store's catalogue would describe it: a small app whose
// disk need is in "ext_info".
nlohmann::json AppDetailReply(const test::HttpRequest& request) {
  std::string package;
  try {
    const auto body = nlohmann::json::parse(request.body);
    if (body.contains("pkg_name") && body["pkg_name"].is_string()) package = body["pkg_name"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  const nlohmann::json app = {{"pkg_name", package},
                              {"app_name", "Demo App"},
                              {"icon", ""},
                              {"downloader_icon", ""},
                              {"game_type", 0},
                              {"size", "52428800"},
                              {"ext_info", nlohmann::json({{"disk_space_required", 209715200}}).dump()}};
  return {{"code", 0}, {"msg", "SUCCESS"}, {"data", {{"apps", {{package, app}}}}}};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  uint16_t port = 0;
  std::filesystem::path site;
  std::filesystem::path stop_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring name = argv[i];
    if (name == L"--port") port = static_cast<uint16_t>(std::wcstoul(argv[i + 1], nullptr, 10));
    if (name == L"--site") site = argv[i + 1];
    if (name == L"--stop-file") stop_file = argv[i + 1];
  }
  if (port == 0 || site.empty()) {
    std::fprintf(stderr, "usage: demo_gateway --port <n> --site <folder> [--stop-file <path>]\n");
    return 2;
  }
  try {
    // Connections kept alive between requests, as a real gateway and download host keep them.
    test::LoopbackServer server(test::LoopbackServer::Transport::kHttps, port, kRequestsPerConnection, kWorkers);
    nlohmann::json components = nlohmann::json::parse(ReadText(site / "components.json"));
    for (auto& component : components["components"]) {
      const std::string name = component["name"].get<std::string>();
      component["url"] = server.url("/files/" + name + ".7z");
      server.ServeFile("/files/" + name + ".7z", site / "files" / (name + ".7z"));
    }
    const std::string install_config = ReadText(site / "install_config.json");
    server.Handle("POST", "/v3/pccvn_get_install_source",
                  [&](const test::HttpRequest&) { return Json({{"source", install_config}}); });
    // The test gateway's path (the installer runs with "api_debug_mode").
    server.Handle("POST", "/pc_cvn/pccvn_get_app_detail",
                  [](const test::HttpRequest& request) { return Json(AppDetailReply(request)); });
    server.Handle("POST", "/v3/pccvn_client_update",
                  [&](const test::HttpRequest&) { return Json({{"code", 0}, {"msg", "SUCCESS"}, {"data", components}}); });
    server.Handle("POST", "/pc_cvn/pccvn_get_downloader_policy", [](const test::HttpRequest&) {
      return Json({{"msg", "SUCCESS"},
                   {"data", {{"need_update", 0}, {"policy_id", 0}, {"supply_id", 0}, {"download_url", ""}, {"md5", ""}}}});
    });
    std::printf("demo gateway listening on %s\n", server.url("/").c_str());
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < end && !(!stop_file.empty() && std::filesystem::exists(stop_file, ec))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const auto& request : server.requests()) std::printf("%s %s\n", request.method.c_str(), request.target.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo gateway: %s\n", e.what());
    return 1;
  }
  return 0;
}
