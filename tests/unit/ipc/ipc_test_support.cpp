/*
 * Helpers for the channel tests: unique kernel object names, capture of the channel's diagnostic
 * lines, named manual-reset events, and a Peer that runs the peer program with step arguments.
 * Peer starts the child with stdout and stderr joined on one pipe, and a reader thread drains that
 * pipe until the child's end closes. Wait, output and Lines all join that thread first, so output_
 * is read only once it is complete. DiagCapture installs a process-wide sink for its lifetime, so
 * a second capture replaces the first one's sink, and either destructor clears it.
 */
#include "ipc_test_support.h"

#include <filesystem>

#include "base/system_helpers.h"
#include "scratch.h"

namespace ipc_test {

// A fresh GUID text after the tag keeps names apart across tests, repeated runs and parallel runs.
std::string UniqueName(const char* tag) { return std::string("ipct_") + tag + "_" + WideToUtf8(test::NewGuidText()); }

DiagCapture::DiagCapture() {
  // The sink can be called from channel threads, so each append takes the mutex; Lines and Count
  // take it too.
  ipc::SetDiagSink([this](ipc::DiagStream stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(stream, line);
  });
}

DiagCapture::~DiagCapture() { ipc::SetDiagSink(nullptr); }

std::vector<std::string> DiagCapture::Lines(ipc::DiagStream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [where, line] : lines_) {
    if (where == stream) out.push_back(line);
  }
  return out;
}

size_t DiagCapture::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  // rfind(prefix, 0) == 0 is a prefix test, and unlike Lines it counts lines from every stream.
  for (const auto& entry : lines_) count += entry.second.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

namespace {

// One argument as the C runtime splits command lines: quoted, with quotes and the
// backslashes before them escaped (scripted steps carry JSON).
std::wstring QuoteArg(const std::string& arg) {
  const std::wstring wide = Utf8ToWide(arg);
  std::wstring out = L"\"";
  // Backslashes are held back until the next character decides how many to write. Before a quote
  // they are doubled and one more escapes the quote; elsewhere they stay as they are. For example,
  // a\"b becomes "a\\\"b", which the runtime splits back into a\"b.
  size_t slashes = 0;
  for (const wchar_t c : wide) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

std::filesystem::path PeerExe() {
  // IPC_PEER_REL is taken relative to this test executable's folder.
  return (std::filesystem::path(GetExePath()).parent_path() / IPC_PEER_REL).lexically_normal();
}

Peer::Peer(const std::vector<std::string>& args) : Peer(PeerExe(), args) {}

Peer::Peer(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  for (const auto& arg : args) command += L" " + QuoteArg(arg);
  // The write end is inheritable so the child can use it for stdout and stderr; the read end is
  // then made non-inheritable so that the child does not hold it open.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE write = nullptr;
  ::CreatePipe(&read_, &write, &inherit, 0);
  ::SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  startup.hStdError = write;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION info{};
  // If creation fails, process_ stays null, and Wait only joins the reader and returns code_,
  // which stays at -1.
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    process_ = info.hProcess;
    ::CloseHandle(info.hThread);
  }
  ::CloseHandle(write);
  // The parent's copy of the write end is already closed, so ReadFile fails or returns 0 once the
  // child exits and the thread ends.
  reader_ = std::thread([this] {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(read_, buffer, sizeof(buffer), &got, nullptr) && got > 0) output_.append(buffer, got);
  });
}

Peer::~Peer() {
  // A child still running when the Peer is destroyed without a Wait is terminated with code 99, so
  // Wait does not sit out its two-minute guard.
  if (process_ && !waited_ && ::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) ::TerminateProcess(process_, 99);
  Wait();
  if (process_) ::CloseHandle(process_);
  ::CloseHandle(read_);
}

int Peer::Wait() {
  if (waited_) return code_;
  waited_ = true;
  if (!process_) {
    if (reader_.joinable()) reader_.join();
    return code_;
  }
  // A child that outlives the two-minute guard is terminated with 98, so a hang shows up as a
  // wrong exit code.
  if (::WaitForSingleObject(process_, 120000) != WAIT_OBJECT_0) ::TerminateProcess(process_, 98);
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  code_ = static_cast<int>(code);
  // The reader is joined only after the child has ended, so output_ holds everything it wrote.
  if (reader_.joinable()) reader_.join();
  return code_;
}

const std::string& Peer::output() {
  Wait();
  return output_;
}

// Splits the output on \n, drops a trailing \r, and keeps lines that start with the prefix; "recv
// a\r\nx\n" with prefix "recv " gives {"recv a"}.
std::vector<std::string> Peer::Lines(const std::string& prefix) {
  Wait();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output_.size()) {
    size_t end = output_.find('\n', start);
    if (end == std::string::npos) end = output_.size();
    std::string line = output_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A manual-reset event that starts unsignaled; if the peer has already created one under this
// name, CreateEventW opens that one instead.
NamedEvent::NamedEvent(const std::string& name)
    : name_(name), handle_(::CreateEventW(nullptr, TRUE, FALSE, Utf8ToWide(name).c_str())) {}
NamedEvent::~NamedEvent() {
  if (handle_) ::CloseHandle(handle_);
}
void NamedEvent::Set() { ::SetEvent(handle_); }
bool NamedEvent::WaitFor() { return ::WaitForSingleObject(handle_, 60000) == WAIT_OBJECT_0; }

}  // namespace ipc_test
