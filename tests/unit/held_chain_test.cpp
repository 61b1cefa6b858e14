// Removing one entry of a held folder: a file or a link goes as itself, a folder stays and is
// told apart, and every other refusal says the system's reason.
#include "base/held_chain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scratch.h"

namespace fs = std::filesystem;

namespace {

TEST(HeldFolderChain, RemoveFileOrLinkTellsAFolderApart) {
  test::ScratchDir scratch(L"heldrm");
  fs::create_directories(scratch / L"folder");
  test::WriteFileBytes(scratch / L"folder" / L"inside", "kept");
  fs::create_directories(scratch / L"link");  // an empty folder the seam reports as a junction
  test::WriteFileBytes(scratch / L"file", "x");
  auto link = base::g_link_attributes.Override([](const std::wstring& path, DWORD reported) {
    return fs::path(path).filename() == L"link" ? reported | FILE_ATTRIBUTE_REPARSE_POINT : reported;
  });
  base::HeldFolderChain chain;
  EXPECT_EQ(chain.RemoveFileOrLink(L"file"), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));  // nothing held
  ASSERT_EQ(chain.Open(scratch.wpath(), {}, false), 0u);

  struct Case {
    const wchar_t* name;
    DWORD error;
    bool gone;
  };
  const Case cases[] = {
      {L"file", ERROR_SUCCESS, true},
      {L"missing", ERROR_SUCCESS, true},
      {L"link", ERROR_SUCCESS, true},
      {L"folder", ERROR_DIRECTORY, false},
      {L"folder\\inside", ERROR_BAD_PATHNAME, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.name).string());
    EXPECT_EQ(chain.RemoveFileOrLink(c.name), c.error);
    EXPECT_EQ(!fs::exists(scratch / c.name), c.gone);
  }
  EXPECT_EQ(test::ReadFileBytes(scratch / L"folder" / L"inside"), "kept");

  // The yes-or-no form answers alike.
  test::WriteFileBytes(scratch / L"file", "x");
  EXPECT_TRUE(chain.RemoveFile(L"file"));
  EXPECT_FALSE(chain.RemoveFile(L"folder"));
  EXPECT_TRUE(fs::exists(scratch / L"folder"));
}

}  // namespace
