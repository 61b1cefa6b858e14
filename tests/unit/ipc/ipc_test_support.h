#pragma once
// Shared by the channel tests: unique names, captured diagnostic lines and the peer program.

#include <windows.h>

#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/shm_diag.h"

namespace ipc_test {

// A channel name no other test uses.
std::string UniqueName(const char* tag);

// Collects the channel's diagnostic lines while alive.
class DiagCapture {
 public:
  DiagCapture();
  ~DiagCapture();
  std::vector<std::string> Lines(ipc::DiagStream stream) const;
  size_t Count(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<ipc::DiagStream, std::string>> lines_;
};

// The peer program, started with its steps; its standard output and error are collected.
// The peer program as built.
std::filesystem::path PeerExe();

class Peer {
 public:
  explicit Peer(const std::vector<std::string>& args);
  // The same program started from another file (a copy under the name a test needs).
  Peer(const std::filesystem::path& exe, const std::vector<std::string>& args);
  ~Peer();
  // Exit code once it has ended (a guard of two minutes turns a hang into a failure).
  int Wait();
  const std::string& output();
  std::vector<std::string> Lines(const std::string& prefix);

 private:
  HANDLE process_ = nullptr;
  HANDLE read_ = nullptr;
  std::thread reader_;
  std::string output_;
  bool waited_ = false;
  int code_ = -1;
};

// A manual-reset named event shared with the peer.
class NamedEvent {
 public:
  explicit NamedEvent(const std::string& name);
  ~NamedEvent();
  void Set();
  bool WaitFor();  // up to a minute: a guard, not a timing
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  HANDLE handle_ = nullptr;
};

}  // namespace ipc_test
