#pragma once
// MD5 digests of memory and files, written as 32 upper-case hex digits.

#include <atomic>
#include <cstdint>
#include <string>

class Md5Context {
 public:
  Md5Context();
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  void Update(const void* data, uint32_t length);
  // Writes the 16 digest bytes and wipes the context; it starts afresh afterwards. False (and
  // zeros written) when the system's MD5 is unavailable.
  bool Final(unsigned char out[16]);

 private:
  void* hash_;  // the system's hash object, re-created by Final
};

std::string GetStringMd5(const void* data, uint32_t length);
// "null" when the file cannot be opened or a read fails before its end.
std::string GetFileMd5(const std::wstring& path);
// The digest of the whole file behind `file`, read from its start; "null" like GetFileMd5, and
// also when `stop` is set before the end (checked between reads) or the file holds more than
// `max_bytes` (nothing past them is read).
std::string GetHandleMd5(void* file, const std::atomic<bool>* stop = nullptr,
                         uint64_t max_bytes = UINT64_MAX);  // a HANDLE
// Copies the whole file behind `from`, read from its start, into `to` at its position, and gives
// in `md5` the digest of the bytes as they were written (one pass: the copy is not read back).
// 0, ERROR_CANCELLED when `stop` was set before the end, ERROR_FILE_TOO_LARGE when the file is
// longer than `max_bytes` (the copy stops there), or the error of a read or a write; `md5` is then
// empty.
unsigned long CopyHandleWithMd5(void* from, void* to, uint64_t max_bytes, std::string* md5,
                                const std::atomic<bool>* stop = nullptr);
