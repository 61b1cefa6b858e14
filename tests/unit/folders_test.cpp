// Path rules of the product folders, temporary folders and the shell-folder cache.
#include "product/folders.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include "base/special_folders.h"
#include "scratch.h"

namespace {

TEST(ProductRootDir, DropsVersionThenApplicationFolder) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"D:\\Games\\Corvane\\Application\\3.1.2.4", L"D:\\Games\\Corvane"},
      {L"D:\\Games\\Corvane\\3.1.2.4", L"D:\\Games\\Corvane"},
      {L"D:\\Games\\Corvane", L"D:\\Games\\Corvane"},
      {L"d:\\games\\corvane\\APPLICATION", L"d:\\games\\corvane"},
      {L"D:\\x\\1.2.3.4beta", L"D:\\x"},
      {L"D:\\x\\1.2.3", L"D:\\x\\1.2.3"},
      {L"D:/x/Application/1.0.0.0", L"D:/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GetProductRootDir(in), out) << in;
}

TEST(StripDevicePrefix, NormalisesAndStrips) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\\\\?\\C:\\Games\\Corvane", L"C:\\Games\\Corvane"},
      {L"\\\\.\\C:\\Games\\Corvane", L"C:\\Games\\Corvane"},
      {L"C:\\Games\\.\\Corvane\\x\\..", L"C:\\Games\\Corvane\\"},
      {L"C:/Games/Corvane", L"C:\\Games\\Corvane"},
      {L"\\\\server\\share\\.\\x", L"\\\\server\\share\\x"},
      {L"", L""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripDevicePrefix(in), out) << in;
}

TEST(ReadSmallTextFile, ReadsAtMost31BytesUpToNul) {
  test::ScratchDir dir(L"small");
  test::WriteFileBytes(dir / L"long", std::string(100, 'v'));
  EXPECT_EQ(ReadSmallTextFile((dir / L"long").wstring()), std::wstring(31, L'v'));
  test::WriteFileBytes(dir / L"nul", std::string("\0abc", 4));
  EXPECT_EQ(ReadSmallTextFile((dir / L"nul").wstring()), L"");
  test::WriteFileBytes(dir / L"ver", "3.0.1.2\r\n");
  EXPECT_EQ(ReadSmallTextFile((dir / L"ver").wstring()), L"3.0.1.2\n");
  test::WriteFileBytes(dir / L"utf8", "v\xC3\xA9");
  EXPECT_EQ(ReadSmallTextFile((dir / L"utf8").wstring()), L"v\u00e9");
  EXPECT_EQ(ReadSmallTextFile((dir / L"missing").wstring()), L"");
}

TEST(TempFolders, CreatedOnRequest) {
  test::ScratchDir dir(L"temp");
  test::ScopedTempEnv temp(dir.wpath() + L"\\");
  EXPECT_EQ(GetTempMakerDir(false), dir.path() / L"Pelkrow");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / L"Pelkrow"));

  const std::wstring root = GetTempSubDir(kTempRoot);
  EXPECT_EQ(root, (dir.path() / L"Pelkrow" / L"Corvane").wstring() + L"\\");
  EXPECT_TRUE(std::filesystem::is_directory(root));
  const std::wstring tips = GetTempSubDir(kTempResourcesTips);
  EXPECT_EQ(tips, root + L"resources\\tips");
  EXPECT_TRUE(std::filesystem::is_directory(tips));
  EXPECT_EQ(GetTempSubDir(kTempInstallResources), root + L"install-resources");
}

TEST(SpecialFolders, CachesOnlyNonEmptyAnswersAndKeepsTheFirst) {
  const auto real = QueryFolderPath(CSIDL_APPDATA);
  ASSERT_TRUE(real);
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), *real);
  EXPECT_FALSE(QueryFolderPath(0x7F));
  EXPECT_EQ(GetSpecialFolderPath(0x7F), L"");

  // A folder id the platform first cannot resolve, then does, then moves.
  constexpr int kCsidl = 0x7E;
  std::optional<std::wstring> answer;
  int asked = 0;
  const auto fake = FolderQuerySeam().Override([&](int) {
    ++asked;
    return answer;
  });
  EXPECT_EQ(GetSpecialFolderPath(kCsidl), L"");
  EXPECT_EQ(GetSpecialFolderPath(kCsidl), L"");
  answer = L"C:\\first";
  EXPECT_EQ(GetSpecialFolderPath(kCsidl), L"C:\\first");
  answer = L"C:\\moved";
  EXPECT_EQ(GetSpecialFolderPath(kCsidl), L"C:\\first");
  EXPECT_EQ(asked, 3);
}

}  // namespace
