// The archive layer against archives made by the host's 7zz, and its own round trip.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "bit7z/bit7z.h"
#include "base/no_follow_tree.h"
#include "bit7z/detail/entry_path.h"
#include "held_file.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

HRESULT Win32(DWORD error) { return HRESULT_FROM_WIN32(error); }

class ArchiveLayer : public ::testing::Test {
 protected:
  bit7z::Bit7zLibrary lib_{test::ArchiveLibraryPath()};
  test::ScratchDir scratch_{L"bit7z"};

  std::wstring Fixture(const wchar_t* name) { return (test::ArchiveFixtures() / name).wstring(); }

  // Extracts and answers the exception, or an empty message with S_OK.
  std::pair<HRESULT, std::string> TryExtract(const std::wstring& archive, const fs::path& out,
                                             const std::wstring& password = L"") {
    bit7z::BitExtractor extractor(lib_, bit7z::BitFormat::SevenZip);
    if (!password.empty()) extractor.setPassword(password);
    try {
      extractor.extract(archive, out.wstring());
      return {S_OK, ""};
    } catch (const bit7z::BitException& e) {
      return {e.hresultCode(), e.what()};
    }
  }
};

// Unpacks nested folders, empty files and folders and non-ASCII names byte for byte.
TEST_F(ArchiveLayer, ExtractsTheWholeTreeAsPacked) {
  const fs::path out = scratch_ / L"out\\deeper";  // missing parents are created
  ASSERT_EQ(TryExtract(Fixture(L"nested.7z"), out), std::make_pair(S_OK, std::string()));
  const auto expected = test::ReadTree(test::ArchiveFixtures() / L"nested-src");
  EXPECT_EQ(test::ReadTree(out), expected);
  EXPECT_EQ(expected.at(L"a\\empty.txt"), "");
  EXPECT_EQ(expected.at(L"a\\emptydir"), "<dir>");
  EXPECT_TRUE(expected.count(L"\u8d44\u6e90\\\u56fe\u6807.txt"));

  // A second run over the same folder replaces what is there.
  test::WriteFileBytes(out / L"top.txt", "changed");
  ASSERT_EQ(TryExtract(Fixture(L"nested.7z"), out).first, S_OK);
  EXPECT_EQ(test::ReadTree(out), expected);
}

// Names that would land outside the target refuse the whole archive before anything is written.
TEST_F(ArchiveLayer, RefusesEntriesThatLeaveTheTarget) {
  const struct {
    const wchar_t* archive;
    const char* reason;
  } cases[] = {
      {L"dotdot.7z", "relative component"},        {L"dotdot-inner.7z", "relative component"},
      {L"drive.7z", "drive-qualified"},            {L"absolute.7z", "absolute path"},
      {L"stream.7z", "alternate data stream"},     {L"device.7z", "device name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path parent = scratch_ / c.archive;
    const fs::path out = parent / L"target";
    const auto [code, message] = TryExtract(Fixture(c.archive), out);
    EXPECT_EQ(code, Win32(ERROR_INVALID_NAME));
    EXPECT_NE(message.find("refusing entry"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(out)) << "the target was created";
    EXPECT_TRUE(!fs::exists(parent) || fs::is_empty(parent));
  }
}

TEST(EntryPath, AcceptsPlainNamesAndRefusesTheRest) {
  std::vector<std::wstring> parts;
  EXPECT_FALSE(bit7z::detail::CheckEntryPath(L"a\\b/c.txt", &parts));
  EXPECT_EQ(parts, (std::vector<std::wstring>{L"a", L"b", L"c.txt"}));
  EXPECT_FALSE(bit7z::detail::CheckEntryPath(L"dir\\", &parts));
  EXPECT_EQ(parts, (std::vector<std::wstring>{L"dir"}));
  EXPECT_FALSE(bit7z::detail::CheckEntryPath(L"a..b\\.hidden\\console.txt\\COM10", &parts));

  for (const wchar_t* name : {L"", L"\\", L"\\\\server\\share\\x", L"\\\\?\\C:\\x", L"/etc/passwd", L"C:x", L"C:\\x",
                              L"..", L"a\\..\\..\\x", L"./x", L"...", L"a\\ .. ", L"x.txt:zone", L"a\\b::$DATA",
                              L"nul", L"a\\CON.txt", L"com1.log", L"LPT9", L"conin$", L"a\\x?", L"a\\x\x01",
                              L"trailing.", L"trailing "}) {
    EXPECT_TRUE(bit7z::detail::CheckEntryPath(name, &parts)) << testing::PrintToString(std::wstring(name));
    EXPECT_TRUE(parts.empty());
  }
}

// A folder below the target that is a link or junction is never written through, wherever
// it stands in the path; the target itself may not be one either. (The system reports the
// link: not every system the tests run on can make one.)
TEST_F(ArchiveLayer, RefusesToWriteThroughALinkBelowTheTarget) {
  static std::wstring link;
  auto fake = base::g_link_attributes.Override([](const std::wstring& path, DWORD reported) -> DWORD {
    return link == path ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
  });
  for (const wchar_t* linked : {L"out", L"out\\a", L"out\\a\\b"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(linked)));
    const fs::path out = scratch_ / L"out";
    fs::remove_all(out);
    fs::create_directories(scratch_ / linked);
    link = (scratch_ / linked).wstring();
    const auto [code, message] = TryExtract(Fixture(L"nested.7z"), out);
    EXPECT_EQ(code, Win32(ERROR_CANT_ACCESS_FILE));
    EXPECT_NE(message.find("link"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(scratch_ / linked / L"b\\c\\deep.txt"));
    EXPECT_FALSE(fs::exists(scratch_ / linked / L"c\\deep.txt"));
  }
  // A link standing where a file is to be written is not written through either.
  const fs::path out = scratch_ / L"files";
  fs::create_directories(out);
  test::WriteFileBytes(out / L"top.txt", "not ours");
  link = (out / L"top.txt").wstring();
  const auto [code, message] = TryExtract(Fixture(L"nested.7z"), out);
  EXPECT_EQ(code, Win32(ERROR_ALREADY_EXISTS)) << message;
  EXPECT_EQ(test::ReadFileBytes(out / L"top.txt"), "not ours");
  // Nor is a folder at a file's name replaced or written into.
  link.clear();
  const fs::path folders = scratch_ / L"folders";
  fs::create_directories(folders / L"top.txt");
  test::WriteFileBytes(folders / L"top.txt" / L"inside.txt", "kept");
  const auto [folder_code, folder_message] = TryExtract(Fixture(L"nested.7z"), folders);
  EXPECT_EQ(folder_code, Win32(ERROR_ALREADY_EXISTS)) << folder_message;
  EXPECT_EQ(test::ReadFileBytes(folders / L"top.txt" / L"inside.txt"), "kept");
}

// A folder checked once is checked again for every later file: one that turns into a link half-way
// through the extraction gets nothing more written through it.
TEST_F(ArchiveLayer, RechecksFoldersForEveryFile) {
  const fs::path out = scratch_ / L"recheck";
  const fs::path a = out / L"a";
  const std::vector<fs::path> files = {a / L"numbers.txt", a / L"empty.txt", a / L"b\\c\\deep.txt"};
  // "a" becomes a link as soon as the first file below it is written.
  auto fake = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) -> DWORD {
    const bool written = std::any_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
    return (written && path == a.wstring()) ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
  });
  const auto [code, message] = TryExtract(Fixture(L"nested.7z"), out);
  EXPECT_EQ(code, Win32(ERROR_CANT_ACCESS_FILE)) << message;
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); }), 1);
}

// Files asked to be held come back open for reading only: while held they cannot be written,
// renamed or deleted, and they hold what was unpacked. An entry the archive lacks stays empty.
TEST_F(ArchiveLayer, HeldFilesStayOpenAgainstWriters) {
  const fs::path out = scratch_ / L"held";
  bit7z::BitExtractor extractor(lib_, bit7z::BitFormat::SevenZip);
  bit7z::BitExtractor::HeldFiles held;
  held[L"TOP.txt"];
  held[L"a\\b\\c\\deep.txt"];
  held[L"missing.txt"];
  extractor.extract(Fixture(L"nested.7z"), out.wstring(), &held);
  ASSERT_TRUE(held.at(L"TOP.txt"));
  ASSERT_TRUE(held.at(L"a\\b\\c\\deep.txt"));
  EXPECT_FALSE(held.at(L"missing.txt"));
  for (const fs::path& path : {out / L"top.txt", out / L"a\\b\\c\\deep.txt"}) {
    SCOPED_TRACE(path.string());
    EXPECT_TRUE(test::HeldAgainstChange(path));
    // Others may still read it (a program is started from it this way).
    EXPECT_EQ(test::ReadFileBytes(path), test::ReadFileBytes(test::ArchiveFixtures() / L"nested-src" / path.lexically_relative(out)));
  }
  char bytes[4] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(held.at(L"TOP.txt").get(), bytes, 4, &got, nullptr));
  EXPECT_EQ(std::string(bytes, got), "top\n");
  held.clear();
  EXPECT_TRUE(::DeleteFileW((out / L"top.txt").c_str()));
}

// An archive the caller holds is read through its handle, never opened again by name: another
// file put at the name after the caller checked the held one changes nothing, and where the
// caller's own reads left the file position does not matter.
TEST_F(ArchiveLayer, ExtractsFromTheHeldHandleNotTheName) {
  const fs::path archive = scratch_ / L"held.7z";
  fs::copy_file(Fixture(L"nested.7z"), archive);
  bit7z::BitExtractor extractor(lib_, bit7z::BitFormat::SevenZip);
  for (int run = 0; run < 2; ++run) {  // a second extraction from the same handle reads it whole again
    SCOPED_TRACE(run);
    // Delete sharing only so that the test can put something else at the name.
    base::ScopedHandle held(::CreateFileW(archive.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    char head[6] = {};
    DWORD got = 0;
    ASSERT_TRUE(::ReadFile(held.get(), head, sizeof(head), &got, nullptr));
    ASSERT_TRUE(::MoveFileExW(archive.c_str(), (archive.wstring() + L".checked").c_str(), 0));
    fs::copy_file(Fixture(L"dotdot.7z"), archive, fs::copy_options::overwrite_existing);

    const fs::path out = scratch_ / (L"from-handle" + std::to_wstring(run));
    extractor.extract(held.get(), archive.wstring(), out.wstring());
    if (run == 1) extractor.extract(held.get(), archive.wstring(), out.wstring());
    EXPECT_EQ(test::ReadTree(out), test::ReadTree(test::ArchiveFixtures() / L"nested-src"));

    held.reset();
    ASSERT_TRUE(::MoveFileExW((archive.wstring() + L".checked").c_str(), archive.c_str(), MOVEFILE_REPLACE_EXISTING));
  }

  // A handle that cannot be read fails with the system's error and the name given.
  try {
    extractor.extract(INVALID_HANDLE_VALUE, L"named.7z", (scratch_ / L"none").wstring());
    ADD_FAILURE() << "no exception";
  } catch (const bit7z::BitException& e) {
    EXPECT_EQ(e.hresultCode(), Win32(ERROR_INVALID_HANDLE)) << e.what();
    EXPECT_NE(std::string(e.what()).find("named.7z"), std::string::npos) << e.what();
  }
}

// Damaged archives fail with an error, and no file with bad data is left looking complete.
TEST_F(ArchiveLayer, DamagedArchivesFailWithoutLeavingBadFiles) {
  const auto source = test::ReadTree(test::ArchiveFixtures() / L"nested-src");
  const fs::path out = scratch_ / L"corrupt";
  const auto [code, message] = TryExtract(Fixture(L"corrupt.7z"), out);
  EXPECT_TRUE(FAILED(code)) << message;
  EXPECT_FALSE(message.empty());
  for (const auto& [name, bytes] : test::ReadTree(out)) EXPECT_EQ(bytes, source.at(name)) << fs::path(name);

  const auto [code2, message2] = TryExtract(Fixture(L"truncated.7z"), scratch_ / L"truncated");
  EXPECT_TRUE(FAILED(code2));
  EXPECT_NE(message2.find("not an archive"), std::string::npos) << message2;

  const auto [code3, message3] = TryExtract(Fixture(L"missing.7z"), scratch_ / L"missing");
  EXPECT_EQ(code3, Win32(ERROR_FILE_NOT_FOUND)) << message3;
}

// Encrypted data or names need the password; a missing or wrong one is an error, not an empty result.
TEST_F(ArchiveLayer, EncryptedArchivesNeedTheirPassword) {
  const auto [code, message] = TryExtract(Fixture(L"encrypted.7z"), scratch_ / L"none");
  EXPECT_EQ(code, Win32(ERROR_INVALID_PASSWORD)) << message;
  // Folders and empty files need no key; nothing with data is left.
  const auto source = test::ReadTree(test::ArchiveFixtures() / L"nested-src");
  for (const auto& [name, bytes] : test::ReadTree(scratch_ / L"none")) EXPECT_EQ(bytes, source.at(name)) << fs::path(name);
  EXPECT_FALSE(fs::exists(scratch_ / L"none" / L"top.txt"));

  const auto [wrong, wrong_message] = TryExtract(Fixture(L"encrypted.7z"), scratch_ / L"wrong", L"not-it");
  EXPECT_TRUE(FAILED(wrong)) << wrong_message;
  for (const auto& [name, bytes] : test::ReadTree(scratch_ / L"wrong")) EXPECT_EQ(bytes, source.at(name)) << fs::path(name);
  EXPECT_FALSE(fs::exists(scratch_ / L"wrong" / L"top.txt"));

  EXPECT_EQ(TryExtract(Fixture(L"encrypted.7z"), scratch_ / L"right", L"secret-word").first, S_OK);
  EXPECT_EQ(test::ReadFileBytes(scratch_ / L"right" / L"a\\b\\c\\deep.txt"), "deep file\r\n");

  const auto [names, names_message] = TryExtract(Fixture(L"encrypted-names.7z"), scratch_ / L"names");
  EXPECT_TRUE(FAILED(names));
  EXPECT_NE(names_message.find("no password"), std::string::npos) << names_message;
  EXPECT_FALSE(fs::exists(scratch_ / L"names"));
}

// The library is taken only by full path, and cannot be replaced while it is loaded.
TEST(ArchiveLibrary, LoadsByFullPathAndHoldsTheFile) {
  test::ScratchDir scratch(L"bit7zlib");
  const fs::path copy = scratch / L"7za.dll";
  fs::copy_file(test::ArchiveLibraryPath(), copy);

  for (const std::wstring& bad : {std::wstring(L"7za.dll"), std::wstring(L"archives\\7za.dll")}) {
    try {
      bit7z::Bit7zLibrary lib(bad);
      ADD_FAILURE() << "loaded a relative name";
    } catch (const bit7z::BitException& e) {
      EXPECT_EQ(e.hresultCode(), E_INVALIDARG);
    }
  }
  try {
    bit7z::Bit7zLibrary lib((scratch / L"absent.dll").wstring());
    ADD_FAILURE() << "loaded a missing file";
  } catch (const bit7z::BitException& e) {
    EXPECT_EQ(e.hresultCode(), Win32(ERROR_FILE_NOT_FOUND));
  }

  {
    bit7z::Bit7zLibrary lib(copy.wstring());
    EXPECT_TRUE(test::HeldAgainstChange(copy));
    // It still works as a library.
    bit7z::BitArchiveReader reader(lib, (test::ArchiveFixtures() / L"nested.7z").wstring(), bit7z::BitFormat::SevenZip);
    EXPECT_FALSE(reader.items().empty());
  }
  EXPECT_TRUE(::MoveFileExW(copy.c_str(), (scratch / L"moved.dll").c_str(), 0)) << ::GetLastError();
}

// What the compressor writes reads back through the lister and the extractor unchanged.
TEST_F(ArchiveLayer, CompressedFilesAndFoldersReadBack) {
  const fs::path source = test::ArchiveFixtures() / L"nested-src";
  const fs::path log = scratch_ / L"busy.log";
  test::WriteFileBytes(log, "still being written\n");
  // The log stays open for writing, as a running program's log would.
  HANDLE busy = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);

  const fs::path archive = scratch_ / L"pack.7z";
  bit7z::BitCompressor compressor(lib_, bit7z::BitFormat::SevenZip);
  compressor.setCompressionLevel(9);
  compressor.compressFiles({(source / L"a").wstring(), (source / L"top.txt").wstring(), log.wstring()}, archive.wstring());
  ::CloseHandle(busy);

  bit7z::BitArchiveReader reader(lib_, archive.wstring(), bit7z::BitFormat::SevenZip);
  std::vector<std::wstring> names;
  for (const auto& item : reader.items()) {
    names.push_back(item.path + (item.isDir ? L"\\" : L""));
    if (item.path == L"a\\numbers.txt") {
      EXPECT_EQ(item.size, fs::file_size(source / L"a\\numbers.txt"));
      EXPECT_TRUE(item.hasCrc);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a\\", L"a\\b\\", L"a\\b\\c\\", L"a\\b\\c\\deep.txt", L"a\\empty.txt",
                                              L"a\\emptydir\\", L"a\\numbers.txt", L"busy.log", L"top.txt"}));

  ASSERT_EQ(TryExtract(archive.wstring(), scratch_ / L"back").first, S_OK);
  auto expected = test::ReadTree(source);
  expected.erase(L"\u8d44\u6e90");
  expected.erase(L"\u8d44\u6e90\\\u56fe\u6807.txt");
  expected[L"busy.log"] = "still being written\n";
  EXPECT_EQ(test::ReadTree(scratch_ / L"back"), expected);
}

// Files the caller holds are packed from their handles (from their start, wherever the handle's
// position was left), into the archive the caller holds: names swapped after they were opened
// change nothing, the archive is written where its handle is and nothing is made at its old
// name. A folder handed in as a file is refused.
TEST_F(ArchiveLayer, CompressesHeldFilesIntoAHeldArchive) {
  auto open = [](const fs::path& path, DWORD access, DWORD disposition) {
    return base::ScopedHandle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  };
  const fs::path a = scratch_ / L"a.log", b = scratch_ / L"b.log", archive = scratch_ / L"pack.7z";
  test::WriteFileBytes(a, "first");
  test::WriteFileBytes(b, "second");
  const base::ScopedHandle held_a = open(a, GENERIC_READ, OPEN_EXISTING), held_b = open(b, GENERIC_READ, OPEN_EXISTING);
  base::ScopedHandle out = open(archive, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_TRUE(held_a && held_b && out);
  char first = 0;
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(held_a.get(), &first, 1, &got, nullptr));
  ASSERT_TRUE(::MoveFileExW(a.c_str(), (scratch_ / L"a-moved.log").c_str(), 0));
  test::WriteFileBytes(a, "planted");
  ASSERT_TRUE(::MoveFileExW(archive.c_str(), (scratch_ / L"pack-moved.7z").c_str(), 0));

  bit7z::BitCompressor compressor(lib_, bit7z::BitFormat::SevenZip);
  compressor.compressHeldFiles({{L"one.log", held_a.get()}, {L"two.log", held_b.get()}}, out.get());
  out.reset();
  EXPECT_FALSE(fs::exists(archive));
  ASSERT_EQ(TryExtract((scratch_ / L"pack-moved.7z").wstring(), scratch_ / L"back").first, S_OK);
  EXPECT_EQ(test::ReadTree(scratch_ / L"back"),
            (std::map<std::wstring, std::string>{{L"one.log", "first"}, {L"two.log", "second"}}));

  const base::ScopedHandle folder = open(scratch_ / L"back", GENERIC_READ, OPEN_EXISTING);
  const base::ScopedHandle other = open(scratch_ / L"other.7z", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_TRUE(folder && other);
  try {
    compressor.compressHeldFiles({{L"back", folder.get()}}, other.get());
    ADD_FAILURE() << "packed a folder as a file";
  } catch (const bit7z::BitException& e) {
    EXPECT_EQ(e.hresultCode(), Win32(ERROR_CANT_ACCESS_FILE)) << e.what();
  }
}

// A file to pack that is a link is refused, never read through (it could lead to a file its
// planter may not read), and no archive is left. (The link is reported through the seam.)
TEST_F(ArchiveLayer, CompressingRefusesALink) {
  const fs::path linked = scratch_ / L"linked.log";
  test::WriteFileBytes(linked, "secret");
  auto fake = base::g_link_attributes.Override([&](const std::wstring& path, DWORD reported) -> DWORD {
    return path == linked.wstring() ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
  });
  const fs::path archive = scratch_ / L"pack.7z";
  bit7z::BitCompressor compressor(lib_, bit7z::BitFormat::SevenZip);
  try {
    compressor.compressFiles({(test::ArchiveFixtures() / L"nested-src\\top.txt").wstring(), linked.wstring()}, archive.wstring());
    ADD_FAILURE() << "packed a link";
  } catch (const bit7z::BitException& e) {
    EXPECT_EQ(e.hresultCode(), Win32(ERROR_CANT_ACCESS_FILE));
    EXPECT_NE(std::string(e.what()).find("link"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(archive));
}

// A missing input fails the whole pack and leaves no half-written archive.
TEST_F(ArchiveLayer, CompressingAMissingFileFailsAndLeavesNoArchive) {
  const fs::path archive = scratch_ / L"pack.7z";
  bit7z::BitCompressor compressor(lib_, bit7z::BitFormat::SevenZip);
  try {
    compressor.compressFiles({(test::ArchiveFixtures() / L"nested-src\\top.txt").wstring(), (scratch_ / L"gone.log").wstring()},
                             archive.wstring());
    ADD_FAILURE() << "packed a missing file";
  } catch (const bit7z::BitException& e) {
    EXPECT_EQ(e.hresultCode(), Win32(ERROR_FILE_NOT_FOUND)) << e.what();
  }
  EXPECT_FALSE(fs::exists(archive));
}

}  // namespace
