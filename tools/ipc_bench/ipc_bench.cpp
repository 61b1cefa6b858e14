// Benchmark, not a test: messages per second and median round trip between two processes,
// over the shared-memory channel and over a named pipe carrying the same messages.
// Usage: ipc_bench.exe [count [size...]]   (starts itself as the partner process; sizes 64 and 65536)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/system_helpers.h"
#include "ipc/shm_channel.h"

namespace {

// Timeout in milliseconds that ShmLink passes to every channel Send and Recv.
constexpr uint32_t kWait = 10000;

// Returns seconds as a double from the performance counter; the counter frequency is queried once,
// by the static initializer.
double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// One transport as both sides use it: send a message, receive one.
struct Link {
  virtual ~Link() = default;
  virtual bool Send(const std::vector<uint8_t>& bytes) = 0;
  virtual std::vector<uint8_t> Recv() = 0;
};

// `out` names the channel this side writes and `in` the one it reads. The two processes pass the
// names swapped, so one side's tx is the other's rx. Only rx is connected here; Send waits on tx
// instead.
struct ShmLink : Link {
  ShmLink(const std::string& out, const std::string& in) : tx(out, false), rx(in, false) { rx.Connect(true); }
  bool Send(const std::vector<uint8_t>& bytes) override {
    // Waits for the partner to appear, then waits for room rather than dropping it.
    while (tx.connected() == 0) ::Sleep(1);
    return tx.Send(kWait, bytes.data(), bytes.size());
  }
  // An empty vector comes back when nothing arrives within kWait.
  std::vector<uint8_t> Recv() override { return rx.Recv(kWait).CopyBytes(); }
  ipc::ShmChannel tx, rx;
};

struct PipeLink : Link {
  explicit PipeLink(HANDLE pipe) : pipe(pipe) {}
  ~PipeLink() override { ::CloseHandle(pipe); }
  bool Send(const std::vector<uint8_t>& bytes) override {
    DWORD wrote = 0;
    return ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) && wrote == bytes.size();
  }
  std::vector<uint8_t> Recv() override {
    // The 70 KiB buffer is larger than the default largest message of 65536 bytes. On a failed
    // read the count is set to 0, so the caller sees an empty message.
    std::vector<uint8_t> bytes(70 * 1024);
    DWORD got = 0;
    if (!::ReadFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) got = 0;
    bytes.resize(got);
    return bytes;
  }
  HANDLE pipe;
};

// Partner: 'E' messages are echoed, 'S' messages counted, 'A' asks for an acknowledgement, 'Q' ends.
void Partner(Link& link) {
  for (;;) {
    std::vector<uint8_t> message = link.Recv();
    if (message.empty()) continue;
    if (message[0] == 'E') link.Send(message);
    if (message[0] == 'A') link.Send({'a'});
    if (message[0] == 'Q') return;
  }
}

struct Result {
  double per_second;
  double median_round_trip_us;
};

// First it times `count` echo round trips and takes the median of the sorted times. For count 2000
// that is trips[1000]. Then it sends `count` one-way 'S' messages plus an 'A' and waits for the
// acknowledgement. The rate is count divided by that elapsed time: 2000 messages in 0.5 s gives
// 4000 per second.
Result Measure(Link& link, size_t size, int count) {
  std::vector<uint8_t> echo(size, 'E'), stream(size, 'S');
  std::vector<double> trips;
  for (int i = 0; i < count; ++i) {
    const double start = Now();
    link.Send(echo);
    link.Recv();
    trips.push_back((Now() - start) * 1e6);
  }
  std::sort(trips.begin(), trips.end());
  const double start = Now();
  for (int i = 0; i < count; ++i) link.Send(stream);
  link.Send({'A'});
  link.Recv();
  const double elapsed = Now() - start;
  return Result{count / elapsed, trips[trips.size() / 2]};
}

// The command line is the quoted path of this executable followed by the arguments. It returns the
// child's process handle, or nullptr if the start fails; the thread handle is closed right away.
HANDLE StartSelf(const std::string& args) {
  std::wstring command = L"\"" + GetExePath() + L"\" " + Utf8ToWide(args);
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return nullptr;
  }
  ::CloseHandle(info.hThread);
  return info.hProcess;
}

}  // namespace

int main(int argc, char** argv) {
  // The partner names its channels the other way round from main, so its tx is main's rx.
  if (argc >= 3 && std::string(argv[1]) == "shm-partner") {
    ShmLink link(std::string(argv[2]) + "_back", std::string(argv[2]) + "_to");
    Partner(link);
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "pipe-partner") {
    // Opens the client end of the pipe main created and switches it to message read mode, so each
    // ReadFile returns one whole message.
    HANDLE pipe = ::CreateFileW(Utf8ToWide(argv[2]).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    PipeLink link(pipe);
    Partner(link);
    return 0;
  }
  // The count defaults to 2000. Giving any size argument replaces the default sizes 64 and 65536
  // with the listed ones.
  const int count = argc >= 2 ? std::atoi(argv[1]) : 2000;
  // The process ID in the name keeps concurrent runs from sharing channels or pipes.
  const std::string name = "ipc_bench_" + std::to_string(::GetCurrentProcessId());
  std::vector<size_t> sizes{64, 64 * 1024};
  if (argc >= 3) sizes.clear();
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));

  // The shared-memory channels are created before the partner is started, so the names exist when
  // the partner opens them.
  ShmLink shm(name + "_to", name + "_back");
  HANDLE shm_partner = StartSelf("shm-partner " + name);
  const std::string pipe_name = "\\\\.\\pipe\\" + name;
  // One instance, message mode, 1 MiB buffers in each direction.
  HANDLE pipe = ::CreateNamedPipeW(Utf8ToWide(pipe_name).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1 << 20, 1 << 20, 0,
                                   nullptr);
  HANDLE pipe_partner = StartSelf("pipe-partner " + pipe_name);
  ::ConnectNamedPipe(pipe, nullptr);
  PipeLink piped(pipe);

  std::printf("%-8s %-6s %14s %18s\n", "size", "link", "messages/s", "median trip (us)");
  // The warm-up results are discarded.
  Measure(shm, 64, 200);  // warm-up: first mappings, wine's first waits
  Measure(piped, 64, 200);
  for (size_t size : sizes) {
    const Result a = Measure(shm, size, count);
    const Result b = Measure(piped, size, count);
    std::printf("%-8zu %-6s %14.0f %18.1f\n", size, "shm", a.per_second, a.median_round_trip_us);
    std::printf("%-8zu %-6s %14.0f %18.1f\n", size, "pipe", b.per_second, b.median_round_trip_us);
    // A messages/s ratio above 1 means shm is faster; a round-trip ratio below 1 means the same.
    std::printf("%-8zu ratio shm/pipe: %.2fx messages/s, %.2fx round trip\n", size, a.per_second / b.per_second,
                a.median_round_trip_us / b.median_round_trip_us);
  }
  // 'Q' ends each partner's loop; main then waits up to 10 s for each process to exit.
  shm.Send({'Q'});
  piped.Send({'Q'});
  ::WaitForSingleObject(shm_partner, 10000);
  ::WaitForSingleObject(pipe_partner, 10000);
  return 0;
}
