// MD5 of memory and files, SHA-256 of open files, XXTEA with Base64 against kept vectors, and GUID text.
#include "base/digest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/guid.h"
#include "base/scoped_handle.h"
#include "base/sha256.h"
#include "base/system_helpers.h"
#include "base/xxtea.h"
#include "scratch.h"

namespace {

TEST(Md5, Rfc1321Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(GetStringMd5(input.data(), static_cast<uint32_t>(input.size())), digest) << input;
  }
  // Pieces fed one by one give the digest of the whole, and Final starts the context afresh.
  Md5Context md5;
  md5.Update("message ", 8);
  md5.Update("digest", 6);
  unsigned char out[16];
  md5.Final(out);
  EXPECT_EQ(BytesToHex(out, 16), "F96B697D7CB7938D525A2F31AAF161D0");
  md5.Update("abc", 3);
  md5.Final(out);
  EXPECT_EQ(BytesToHex(out, 16), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, FilesAndFailures) {
  test::ScratchDir dir(L"md5");
  test::WriteFileBytes(dir / L"empty", "");
  EXPECT_EQ(GetFileMd5((dir / L"empty").wstring()), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(GetFileMd5((dir / L"missing").wstring()), "null");
  EXPECT_EQ(GetFileMd5(dir.wpath()), "null");

  // Larger than one read piece.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  const auto path = (dir / L"big.bin").wstring();
  test::WriteFileBytes(path, big);
  EXPECT_EQ(GetFileMd5(path), GetStringMd5(big.data(), static_cast<uint32_t>(big.size())));

  // On a handle: the whole file from its start wherever the handle stands, and never a
  // digest once its owner has asked it to stop.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ::SetFilePointer(file, 12345, nullptr, FILE_BEGIN);
  const std::atomic<bool> go{false}, stop{true};
  EXPECT_EQ(GetHandleMd5(file, &go), GetFileMd5(path));
  EXPECT_EQ(GetHandleMd5(file, &stop), "null");
  // Held to a length: the whole file within it, else no digest, and nothing read past the byte
  // that shows the file is longer (a sparse file may claim any length).
  EXPECT_EQ(GetHandleMd5(file, &go, big.size()), GetFileMd5(path));
  EXPECT_EQ(GetHandleMd5(file, &go, big.size() - 1), "null");
  EXPECT_EQ(GetHandleMd5(file, &go, 10), "null");
  EXPECT_EQ(::SetFilePointer(file, 0, nullptr, FILE_CURRENT), 11u);
  ::CloseHandle(file);

  // A read that fails part-way (the writer of a pipe goes away) must not yield the
  // digest of the part read so far.
  const std::wstring pipe_name = L"\\\\.\\pipe\\corvane-md5-" + test::NewGuidText();
  HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                   65536, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::string result;
  std::thread reader([&] { result = GetFileMd5(pipe_name); });
  const BOOL connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
  DWORD written = 0;
  if (connected) {
    ::WriteFile(pipe, big.data(), 1000, &written, nullptr);
    ::FlushFileBuffers(pipe);
  }
  ::CloseHandle(pipe);
  reader.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(written, 1000u);
  EXPECT_EQ(result, "null");
}

// A copy checked as it is written: from the source's start wherever its handle stands, the
// copy holds the source's bytes and the digest is theirs. A write that fails, or a stop, gives
// its error and no digest.
TEST(Md5, CopyGivesTheDigestOfWhatWasWritten) {
  test::ScratchDir dir(L"md5copy");
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 5);
  test::WriteFileBytes(dir / L"source.bin", big);
  const base::ScopedHandle source(::CreateFileW((dir / L"source.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(source);
  ::SetFilePointer(source.get(), 777, nullptr, FILE_BEGIN);
  const struct {
    const char* what;
    DWORD access;
    bool stop;
    uint64_t max_bytes;
    DWORD error;
  } cases[] = {
      {"copied", GENERIC_WRITE, false, UINT64_MAX, ERROR_SUCCESS},
      {"copied, exactly the bound", GENERIC_WRITE, false, big.size(), ERROR_SUCCESS},
      {"the copy cannot be written", GENERIC_READ, false, UINT64_MAX, ERROR_ACCESS_DENIED},
      {"stopped", GENERIC_WRITE, true, UINT64_MAX, ERROR_CANCELLED},
      // A source longer than the bound (a sparse file claims any length) is refused, and the copy
      // stops at the bound: nothing past it is written.
      {"one byte over the bound", GENERIC_WRITE, false, big.size() - 1, ERROR_FILE_TOO_LARGE},
      {"far over the bound", GENERIC_WRITE, false, 1000, ERROR_FILE_TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto target = dir / L"copy.bin";
    test::WriteFileBytes(target, "");
    std::string md5 = "stale";
    const std::atomic<bool> stop{c.stop};
    {
      const base::ScopedHandle copy(::CreateFileW(target.c_str(), c.access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(copy);
      EXPECT_EQ(CopyHandleWithMd5(source.get(), copy.get(), c.max_bytes, &md5, &stop), c.error);
    }
    EXPECT_LE(std::filesystem::file_size(target), std::min<uint64_t>(c.max_bytes, big.size()));
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(md5, GetStringMd5(big.data(), static_cast<uint32_t>(big.size())));
      EXPECT_EQ(test::ReadFileBytes(target), big);
    } else {
      EXPECT_EQ(md5, "");
    }
  }
}

// FIPS 180-2 vectors, read from the start wherever the handle stands; no digest (and the
// cause) when the file cannot be read.
TEST(Sha256, OpenFilesAndFailures) {
  test::ScratchDir dir(L"sha");
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, expected] : cases) {
    const auto path = dir / L"file.bin";
    test::WriteFileBytes(path, content);
    const base::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    ::SetFilePointer(file.get(), static_cast<LONG>(content.size() / 2), nullptr, FILE_BEGIN);
    DWORD error = 1;
    EXPECT_EQ(base::HandleSha256(file.get(), error), expected);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  }
  DWORD error = 0;
  EXPECT_EQ(base::HandleSha256(INVALID_HANDLE_VALUE, error), "");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Opened without read access: the read fails and its code comes back.
  const auto path = dir / L"file.bin";
  const base::ScopedHandle no_read(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(no_read);
  EXPECT_EQ(base::HandleSha256(no_read.get(), error), "");
  EXPECT_NE(error, static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(Xxtea, KeptVectorsDecipher) {
  // Computed once with an independent implementation; values stored by other programs must decipher.
  const std::string device_key = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(XxteaEncryptToBase64(device_key, "7c1d0a9e-win-oaid"), "ULidkB3IlW/2DZieI6FlMjGJOlSXZsrh");
  EXPECT_EQ(XxteaDecryptFromBase64(device_key, "ULidkB3IlW/2DZieI6FlMjGJOlSXZsrh"), "7c1d0a9e-win-oaid");
  EXPECT_EQ(XxteaEncryptToBase64("k", "A"), "RTUR0+n+EIU=");
  EXPECT_EQ(XxteaDecryptFromBase64("k", std::string("RTUR0+n+EIU=\0junk", 17)), "A");
}

TEST(Xxtea, SizesKeysAndRejections) {
  for (const auto& [length, cipher] : std::vector<std::pair<size_t, size_t>>{{1, 8}, {4, 8}, {5, 12}, {9, 16}}) {
    const std::string plain(length, 'x');
    const auto out = XxteaEncrypt(plain.data(), plain.size(), "key");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), cipher) << length;
    EXPECT_EQ(XxteaDecrypt(out->data(), out->size(), "key"), plain);
  }
  EXPECT_FALSE(XxteaEncrypt("", 0, "key"));
  EXPECT_EQ(XxteaEncryptToBase64("key", ""), "");
  const std::string b64 = XxteaEncryptToBase64("key", "x");
  EXPECT_EQ(b64.size(), 12u);
  EXPECT_EQ(b64.back(), '=');

  // Binary plaintext with NUL bytes survives.
  const std::string binary("a\0b\0\xff", 5);
  EXPECT_EQ(XxteaDecryptFromBase64("key", XxteaEncryptToBase64("key", binary)), binary);

  // Key: only the first 16 bytes count, and everything from the first NUL is zero.
  EXPECT_EQ(XxteaEncryptToBase64("0123456789abcdefWXYZ", "secret"), XxteaEncryptToBase64("0123456789abcdef", "secret"));
  EXPECT_EQ(XxteaEncryptToBase64(std::string("ab\0cd", 5), "secret"), XxteaEncryptToBase64("ab", "secret"));
  EXPECT_NE(XxteaEncryptToBase64("ab", "secret"), XxteaEncryptToBase64("ac", "secret"));

  const std::string text = XxteaEncryptToBase64("right key", "a stored identifier");
  EXPECT_EQ(XxteaDecryptFromBase64("wrong key", text), "");
  EXPECT_EQ(XxteaDecryptFromBase64("right key", text.substr(0, text.size() - 1)), "");
  EXPECT_EQ(XxteaDecryptFromBase64("right key", ""), "");
  // One word has no room for data and length.
  EXPECT_FALSE(XxteaDecrypt("\0\0\0\0", 4, "k"));
}

TEST(Base64, EncodesAndDecodesWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    EXPECT_EQ(Base64Decode(text), plain);
  }
  EXPECT_EQ(Base64Decode("Zm9"), "");
  EXPECT_EQ(kBase64Alphabet.size(), 64u);
}

TEST(Guid, FormatIsUpperCaseWithDashes) {
  const std::string a = NewGuidString();
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::islower(static_cast<unsigned char>(a[i])))
          << a;
    }
  }
  EXPECT_NE(a, NewGuidString());
}

}  // namespace
