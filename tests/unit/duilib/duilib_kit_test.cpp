// The window kit: skin archive, pictures, layout, lookup, clicks, timers, modal loop.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "controls.h"
#include "paint_manager.h"
#include "png_image.h"
#include "scratch.h"
#include "skin_builder.h"
#include "test_access.h"
#include "window_impl.h"
#include "zip_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace DuiLib;
namespace ui = DuiLib::ui_test;

fs::path ExeDir() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::string bytes = test::ReadFileBytes(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The skin archive the build packs (a streaming packer: sizes only in the central directory).
std::vector<uint8_t> BuiltSkinZip() { return ReadAll(ExeDir() / DUILIB_SKIN_ZIP_REL); }

// What a made PNG holds: one colour's rows (RGBA at 8 bits: 0x10 0x20 0x30 0xFF; otherwise
// zero bytes), and behind them `trailing` zero bytes inside the zlib stream.
struct PngShape {
  uint32_t width = 1;
  uint32_t height = 1;
  uint8_t colour = 6;  // colour type
  uint8_t depth = 8;   // bits per sample
  bool interlaced = false;
  uint64_t trailing = 0;
};

// A PNG made here, so that its dimensions and its stream are ours to choose. The stream is
// deflated piece by piece: hundreds of MiB of trailing zeros make a file of a few hundred KiB.
std::vector<uint8_t> MakePng(const PngShape& shape) {
  auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  auto chunk = [&](std::vector<uint8_t>& out, const char* kind, const std::vector<uint8_t>& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(kind, kind + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  static constexpr uint32_t kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
  const uint32_t bits = kSamples[shape.colour] * shape.depth;
  // Which pixels each row of the stream carries: the whole image, or Adam7's seven passes
  // (found by testing every pixel against each pass's grid).
  struct Grid {
    uint32_t x0, y0, dx, dy;
  };
  const std::vector<Grid> passes = shape.interlaced
      ? std::vector<Grid>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
      : std::vector<Grid>{{0, 0, 1, 1}};
  std::vector<uint8_t> raw;
  for (const Grid& pass : passes) {
    for (uint32_t y = pass.y0; y < shape.height; y += pass.dy) {
      uint64_t pixels = 0;
      for (uint32_t x = 0; x < shape.width; ++x) pixels += x >= pass.x0 && (x - pass.x0) % pass.dx == 0;
      if (pixels == 0) continue;
      raw.push_back(0);
      const size_t row = static_cast<size_t>((pixels * bits + 7) / 8);
      if (shape.colour == 6 && shape.depth == 8) {
        for (size_t i = 0; i < pixels; ++i) raw.insert(raw.end(), {0x10, 0x20, 0x30, 0xFF});
      } else {
        raw.insert(raw.end(), row, 0);
      }
    }
  }
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::vector<uint8_t> packed;
  auto feed = [&](const uint8_t* data, size_t size, int flush) {
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    do {
      const size_t used = packed.size();
      packed.resize(used + 65536);
      z.next_out = packed.data() + used;
      z.avail_out = 65536;
      deflate(&z, flush);
      packed.resize(used + 65536 - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(raw.data(), raw.size(), Z_NO_FLUSH);
  const std::vector<uint8_t> zeros(1 << 20, 0);
  for (uint64_t left = shape.trailing; left > 0;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    feed(zeros.data(), piece, Z_NO_FLUSH);
    left -= piece;
  }
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  be32(ihdr, shape.width);
  be32(ihdr, shape.height);
  ihdr.insert(ihdr.end(), {shape.depth, shape.colour, 0, 0, static_cast<uint8_t>(shape.interlaced ? 1 : 0)});
  chunk(png, "IHDR", ihdr);
  if (shape.colour == 3) chunk(png, "PLTE", {0x10, 0x20, 0x30});
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

std::vector<uint8_t> MakePng(uint32_t width, uint32_t height) { return MakePng(PngShape{width, height, 6, 8, false, 0}); }

// Purpose: entries are found and inflated with the central directory's sizes; damage is refused.
TEST(DuilibZipTest, ReadsBuiltSkinArchiveAndRefusesDamage) {
  const std::vector<uint8_t> zip = BuiltSkinZip();
  ASSERT_FALSE(zip.empty());
  ZipReader reader(zip.data(), zip.size());
  ASSERT_TRUE(reader.IsOpen());
  auto xml = reader.Extract("CORVAN_INSTALL_UI.XML");
  ASSERT_TRUE(xml);
  const std::string text(xml->begin(), xml->end());
  EXPECT_NE(text.find("installing_progress"), std::string::npos);
  auto picture = reader.Extract("img\\bkg_main.png");
  ASSERT_TRUE(picture);
  EXPECT_TRUE(DecodePng(picture->data(), picture->size()));
  EXPECT_FALSE(reader.Extract("missing.xml"));

  // A flipped byte inside a compressed entry fails inflation or its checksum.
  for (const auto& entry : reader.Entries()) {
    if (entry.name != "corvan_install_ui.xml") continue;
    std::vector<uint8_t> damaged = zip;
    const size_t at = entry.local_header_offset + 30 + entry.name.size() + entry.compressed_size / 2;
    damaged[at] ^= 0x5A;
    ZipReader broken(damaged.data(), damaged.size());
    EXPECT_FALSE(broken.Extract(entry.name));
  }
  // Without its end record there is no directory to read.
  std::vector<uint8_t> cut(zip.begin(), zip.end() - 22);
  EXPECT_FALSE(ZipReader(cut.data(), cut.size()).IsOpen());
  EXPECT_FALSE(ZipReader(nullptr, 0).IsOpen());
}

// Purpose: the decoder takes PNG up to the dimension limit and refuses larger ones, oversized files and other formats.
TEST(DuilibPictureTest, DimensionLimitFileCapAndFormat) {
  auto edge = MakePng(kMaxPictureDimension, 1);
  auto decoded = DecodePng(edge.data(), edge.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, kMaxPictureDimension);
  EXPECT_EQ(decoded->pixels[0], 0xFF102030u);
  auto wide = MakePng(kMaxPictureDimension + 1, 1);
  std::string why;
  EXPECT_FALSE(DecodePng(wide.data(), wide.size(), &why));
  EXPECT_EQ(why, "width or height 0 or beyond 4096");
  // A file over the cap is refused before decoding, valid picture or not.
  auto small = MakePng(2, 2);
  std::vector<uint8_t> padded = small;
  padded.resize(kMaxPictureFileSize + 1, 0);
  EXPECT_TRUE(DecodePng(padded.data(), kMaxPictureFileSize));
  EXPECT_FALSE(DecodePng(padded.data(), padded.size(), &why));
  EXPECT_EQ(why, "larger than 4194304 bytes");
  const char bmp[] = "BM\x36\0\0\0\0\0\0\0\x36\0\0\0";
  EXPECT_FALSE(DecodePng(bmp, sizeof(bmp), &why));
  EXPECT_EQ(why, "not a PNG");
  // Cut inside its image data: the pre-check finds no end of the stream before the end chunk.
  std::vector<uint8_t> cut = small;
  cut.resize(cut.size() - 12 - 4);  // the end chunk and the image chunk's checksum
  EXPECT_FALSE(DecodePng(cut.data(), cut.size(), &why));
  EXPECT_EQ(why, "cut short");
}

// Purpose: the image data may inflate to the rows its header announces and a little more,
// never further: a 1x1 picture whose stream inflates to 512 MiB is refused at once, without the
// memory the decoder would grow for it; pictures of every row layout still decode up to the bound.
TEST(DuilibPictureTest, StreamThatInflatesPastItsRowsIsRefused) {
  const std::vector<uint8_t> bomb = MakePng(PngShape{1, 1, 6, 8, false, 256ull << 20});
  ASSERT_LT(bomb.size(), kMaxPictureFileSize);
  PROCESS_MEMORY_COUNTERS before{}, after{};
  ASSERT_TRUE(::GetProcessMemoryInfo(::GetCurrentProcess(), &before, sizeof(before)));
  FILETIME created, ended, kernel_before, user_before, kernel_after, user_after;
  ASSERT_TRUE(::GetThreadTimes(::GetCurrentThread(), &created, &ended, &kernel_before, &user_before));
  EXPECT_FALSE(DecodePng(bomb.data(), bomb.size()));
  ASSERT_TRUE(::GetThreadTimes(::GetCurrentThread(), &created, &ended, &kernel_after, &user_after));
  ASSERT_TRUE(::GetProcessMemoryInfo(::GetCurrentProcess(), &after, sizeof(after)));
  const auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  const uint64_t cpu_ms = (ticks(kernel_after) - ticks(kernel_before) + ticks(user_after) - ticks(user_before)) / 10000;
  EXPECT_LT(cpu_ms, 1000u) << "the stream was inflated far past its rows";
  EXPECT_LT(after.PeakWorkingSetSize - before.PeakWorkingSetSize, 32u << 20) << "the decoder grew its buffer";

  struct Case {
    const char* what;
    PngShape shape;
  };
  const Case cases[] = {
      {"1x1 RGBA", {1, 1, 6, 8, false, 0}},
      {"RGBA, interlaced", {29, 17, 6, 8, true, 0}},
      {"grey 1-bit, interlaced", {37, 23, 0, 1, true, 0}},
      {"RGB 16-bit, interlaced", {61, 3, 2, 16, true, 0}},
      {"palette 4-bit", {13, 5, 3, 4, false, 0}},
      {"grey and alpha 16-bit", {7, 9, 4, 16, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PngShape shape = c.shape;
    shape.trailing = kMaxPictureTrailingBytes;
    const std::vector<uint8_t> edge = MakePng(shape);
    const auto decoded = DecodePng(edge.data(), edge.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, static_cast<int>(shape.width));
    EXPECT_EQ(decoded->height, static_cast<int>(shape.height));
    if (shape.colour == 6 && shape.depth == 8) {
      EXPECT_EQ(decoded->pixels.back(), 0xFF102030u);
    }
    shape.trailing += 1;
    const std::vector<uint8_t> past = MakePng(shape);
    std::string why;
    EXPECT_FALSE(DecodePng(past.data(), past.size(), &why));
    EXPECT_EQ(why, "image data inflates past the rows its header announces");
  }
}

class ResourceTest : public ::testing::Test {
 protected:
  void TearDown() override { CPaintManagerUI::ResetResources(); }
  test::ScratchDir dir_{L"duires"};
};

// Purpose: with the zip selected, a relative name comes from the zip alone: one it lacks is not
// read from the resource folder (the program's, often the user's downloads); with plain files
// selected, climbing out of the folder is refused.
TEST_F(ResourceTest, ZipAloneThenPlainFilesNeverOutsideFolder) {
  test::WriteFileBytes(dir_ / L"corvan_install_ui.xml", "plain");
  test::WriteFileBytes(dir_ / L"only_plain.xml", "plain only");
  fs::create_directories(dir_ / L"sub");
  CPaintManagerUI::SetResourcePath((dir_ / L"sub").wstring());
  test::WriteFileBytes(dir_ / L"secret.txt", "outside");
  const auto zip = BuiltSkinZip();
  ASSERT_TRUE(CPaintManagerUI::SetResourceZip(zip.data(), zip.size()));
  CPaintManagerUI::SetResourceType(ResourceType::kZip);
  CPaintManagerUI::SetResourcePath(dir_.wpath());

  auto from_zip = CPaintManagerUI::LoadResource(L"corvan_install_ui.xml", 1 << 20);
  ASSERT_TRUE(from_zip);
  EXPECT_NE(std::string(from_zip->begin(), from_zip->end()), "plain");
  EXPECT_FALSE(CPaintManagerUI::LoadResource(L"only_plain.xml", 1 << 20)) << "read from beside the archive";
  EXPECT_FALSE(CPaintManagerUI::LoadResource(L"corvan_install_ui.xml", 4));  // over the caller's cap

  CPaintManagerUI::SetResourceType(ResourceType::kFile);
  auto plain = CPaintManagerUI::LoadResource(L"only_plain.xml", 1 << 20);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "plain only");
  EXPECT_FALSE(CPaintManagerUI::LoadResource(L"only_plain.xml", 4));  // over the caller's cap

  CPaintManagerUI::SetResourcePath((dir_ / L"sub").wstring());
  EXPECT_FALSE(CPaintManagerUI::LoadResource(L"..\\secret.txt", 1 << 20));
  EXPECT_FALSE(CPaintManagerUI::LoadResource(L"a/../../secret.txt", 1 << 20));
  EXPECT_TRUE(CPaintManagerUI::LoadResource((dir_ / L"secret.txt").wstring(), 1 << 20));
}

// Purpose: hidden children take no space, floating ones sit at their own position, lookup is typed.
TEST(DuilibLayoutTest, HiddenChildrenTakeNoSpaceFloatIsAbsoluteLookupIsTyped) {
  CPaintManagerUI pm;
  auto root = CDialogBuilder::CreateFromText(R"(<Window size="200,100">
    <VerticalLayout name="root" inset="10,10,10,10">
      <Label name="a" height="20"/>
      <Label name="hidden" height="30" visible="false"/>
      <HorizontalLayout name="row" height="20"><Button name="b" width="50"/><Label name="c"/></HorizontalLayout>
      <Label name="rest"/>
      <Option name="f" pos="5,6,25,16"/>
    </VerticalLayout></Window>)",
                                              pm);
  ASSERT_TRUE(root);
  pm.AttachDialog(std::move(root));
  pm.Render(::CreateCompatibleDC(nullptr), RECT{0, 0, 200, 100});
  auto rect = [&](const wchar_t* name) { return pm.FindControl(name)->GetPos(); };
  EXPECT_EQ(rect(L"a").top, 10);
  EXPECT_EQ(rect(L"row").top, 30);  // right under "a": the hidden label took nothing
  EXPECT_EQ(rect(L"b").right, 60);
  EXPECT_EQ(rect(L"c").left, 60);
  EXPECT_EQ(rect(L"c").right, 190);
  EXPECT_EQ(rect(L"rest").top, 50);
  EXPECT_EQ(rect(L"rest").bottom, 90);
  EXPECT_EQ(rect(L"f").left, 15);
  EXPECT_EQ(rect(L"f").bottom, 26);

  pm.FindControl(L"hidden")->SetVisible(true);
  pm.Render(::CreateCompatibleDC(nullptr), RECT{0, 0, 200, 100});
  EXPECT_EQ(rect(L"row").top, 60);

  EXPECT_NE(pm.FindControl<CButtonUI>(L"b"), nullptr);
  EXPECT_EQ(pm.FindControl<COptionUI>(L"b"), nullptr);
  EXPECT_EQ(pm.FindControl<CContainerUI>(L"a"), nullptr);
  EXPECT_NE(pm.FindControl<CContainerUI>(L"row"), nullptr);
  EXPECT_EQ(pm.FindControl<CLabelUI>(L"nobody"), nullptr);
}

// Purpose: at another DPI every skin size scales (sizes, paddings, insets, floating positions, fonts); a skin
// font that takes an id again replaces it without leaving the default font dangling.
TEST(DuilibLayoutTest, ScalesByDpiAndFontIdsMayRepeat) {
  constexpr char kSkin[] = R"(<Window size="200,100">
    <Font id="0" name="Microsoft YaHei" size="12" default="true"/>
    <Font id="0" name="Microsoft YaHei" size="14"/>
    <Font id="1" name="Microsoft YaHei" size="16"/>
    <VerticalLayout name="root" inset="10,10,10,10" childpadding="4">
      <Label name="a" height="20"/>
      <HorizontalLayout name="row" height="20"><Button name="b" width="50" padding="6,0,0,0"/><Label name="c"/></HorizontalLayout>
      <Option name="f" pos="5,6,25,16"/>
    </VerticalLayout></Window>)";
  auto font_height = [](HFONT font) {
    LOGFONTW lf{};
    return ::GetObjectW(font, sizeof(lf), &lf) == sizeof(lf) ? lf.lfHeight : 0;
  };
  struct Case {
    UINT dpi;
    int a_bottom, row_top, b_left, b_right, f_left, default_height, font1_height;
  } cases[] = {
      {96, 30, 34, 16, 66, 15, -14, -16},
      {144, 45, 51, 24, 99, 23, -21, -24},
      {192, 60, 68, 32, 132, 30, -28, -32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    CPaintManagerUI pm;
    pm.SetDpi(c.dpi);
    auto root = CDialogBuilder::CreateFromText(kSkin, pm);
    ASSERT_TRUE(root);
    pm.AttachDialog(std::move(root));
    HDC dc = ::CreateCompatibleDC(nullptr);
    pm.Render(dc, RECT{0, 0, pm.Scale(200), pm.Scale(100)});
    ::DeleteDC(dc);
    auto rect = [&](const wchar_t* name) { return pm.FindControl(name)->GetPos(); };
    EXPECT_EQ(rect(L"a").bottom, c.a_bottom);
    EXPECT_EQ(rect(L"row").top, c.row_top);
    EXPECT_EQ(rect(L"b").left, c.b_left);
    EXPECT_EQ(rect(L"b").right, c.b_right);
    EXPECT_EQ(rect(L"f").left, c.f_left);
    // The default font is id 0 as it stands now, a live font.
    EXPECT_EQ(font_height(pm.GetFont(-1)), c.default_height);
    EXPECT_EQ(font_height(pm.GetFont(0)), c.default_height);
    EXPECT_EQ(font_height(pm.GetFont(1)), c.font1_height);
  }
  // A DPI change makes the fonts again at the new size.
  CPaintManagerUI pm;
  ASSERT_TRUE(pm.AttachDialog(CDialogBuilder::CreateFromText(kSkin, pm)));
  pm.SetDpi(192);
  EXPECT_EQ(font_height(pm.GetFont(-1)), -28);
}

// A window over a skin written to a scratch folder; it records every notification.
class RecordingWindow : public WindowImplBase {
 public:
  explicit RecordingWindow(std::wstring skin) : skin_(std::move(skin)) {}
  const wchar_t* GetWindowClassName() const override { return L"duilib_kit_test"; }
  std::wstring GetSkinFile() override { return skin_; }
  void InitWindow() override { init_saw_tree = m_pm.FindControl(L"btn") != nullptr; }
  void Notify(TNotifyUI& msg) override {
    std::wstring entry = msg.sType + L":" + msg.pSender->GetName();
    if (auto* option = dynamic_cast<COptionUI*>(msg.pSender)) entry += option->IsSelected() ? L"=on" : L"=off";
    if (msg.sType == L"timer") entry += L"#" + std::to_wstring(msg.wParam);
    log.push_back(entry);
  }
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& handled) override {
    handled = keep_open;
    return 0;
  }
  std::vector<std::wstring> log;
  bool init_saw_tree = false;
  bool keep_open = false;

 private:
  std::wstring skin_;
};

constexpr char kTestSkin[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="300,200" caption="30">
  <Font id="0" name="Microsoft YaHei" size="12" default="true"/>
  <VerticalLayout name="root" bkcolor="#FF204060">
    <HorizontalLayout height="30"><Label name="title" text="标题"/></HorizontalLayout>
    <HorizontalLayout height="40">
      <Button name="btn" width="60" text="按钮" bkcolor="#FF00FF00"/>
      <Option name="opt" width="40"/>
      <Label name="lbl" width="40" text="x"/>
      <Edit name="edit" width="60" text="C:\x"/>
      <Button name="off" width="40" enabled="false"/>
      <Button name="gone" width="40" visible="false"/>
    </HorizontalLayout>
    <Progress name="bar" height="10" value="25" bkcolor="#FFFFFFFF" forecolor="#FFFF0000"/>
  </VerticalLayout>
</Window>)";

class KitWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFileBytes(dir_ / L"test_skin.xml", kTestSkin);
    CPaintManagerUI::SetResourcePath(dir_.wpath());
  }
  void TearDown() override { CPaintManagerUI::ResetResources(); }
  HWND Open(RecordingWindow& window) {
    HWND hwnd = window.Create(nullptr, L"kit", WS_POPUP | WS_CLIPCHILDREN, 0, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT);
    if (hwnd) {
      window.ShowWindow(true);
      ui::PumpUntilIdle();
    }
    return hwnd;
  }
  test::ScratchDir dir_{L"duiwin"};
};

// Purpose: the skin sizes the window, InitWindow sees the tree, a missing skin fails creation.
TEST_F(KitWindowTest, CreatesFromSkinAndFailsWithoutOne) {
  RecordingWindow window(L"test_skin.xml");
  HWND hwnd = Open(window);
  ASSERT_TRUE(hwnd);
  EXPECT_TRUE(window.init_saw_tree);
  RECT client;
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, 300);
  EXPECT_EQ(client.bottom, 200);
  RecordingWindow missing(L"no_such_skin.xml");
  EXPECT_EQ(missing.Create(nullptr, L"kit", WS_POPUP, 0, 0, 0, 100, 100), nullptr);
}

// Purpose: moved to a monitor of another DPI, the window takes the proposed rectangle and lays out at the new DPI.
TEST_F(KitWindowTest, FollowsDpiChange) {
  RecordingWindow window(L"test_skin.xml");
  HWND hwnd = Open(window);
  ASSERT_TRUE(hwnd);
  RECT client;
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, window.m_pm.Scale(300));
  RECT proposed{10, 20, 10 + 600, 20 + 400};
  ::SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&proposed));
  EXPECT_EQ(window.m_pm.GetDpi(), 192u);
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, 600);
  EXPECT_EQ(client.bottom, 400);
  ui::Render(window);
  EXPECT_EQ(window.m_pm.FindControl(L"btn")->GetPos().right, 120);  // 60 at 96 DPI
  EXPECT_EQ(window.m_pm.FindControl(L"btn")->GetPos().top, 60);     // under the 30-high title row
}

// Purpose: clicks by name run the click path: options report click before flipping; hidden or disabled ones refuse.
TEST_F(KitWindowTest, ClickByNameAndOptionOrder) {
  RecordingWindow window(L"test_skin.xml");
  ASSERT_TRUE(Open(window));
  EXPECT_TRUE(ui::Click(window, L"btn"));
  EXPECT_TRUE(ui::Click(window, L"opt"));
  EXPECT_FALSE(ui::Click(window, L"off"));
  EXPECT_FALSE(ui::Click(window, L"gone"));
  EXPECT_FALSE(ui::Click(window, L"lbl"));
  EXPECT_EQ(window.log, (std::vector<std::wstring>{L"click:btn", L"click:opt=off", L"selectchanged:opt=on"}));
}

// Purpose: real mouse messages at each control type's centre: buttons and options click, the rest never do.
TEST_F(KitWindowTest, MouseAtCentreOfEachControlType) {
  RecordingWindow window(L"test_skin.xml");
  HWND hwnd = Open(window);
  ASSERT_TRUE(hwnd);
  struct Case {
    const wchar_t* name;
    std::vector<std::wstring> expected;
  } cases[] = {
      {L"btn", {L"click:btn"}},
      {L"opt", {L"click:opt=off", L"selectchanged:opt=on"}},
      {L"lbl", {}},
      {L"edit", {}},
      {L"bar", {}},
      {L"off", {}},
  };
  for (const auto& c : cases) {
    window.log.clear();
    ui::PostClickAt(hwnd, ui::Centre(*ui::Find(window, c.name)));
    EXPECT_EQ(window.log, c.expected) << std::wstring(c.name);
  }
  // Button down on one control and up on another is no click.
  window.log.clear();
  const LPARAM down = MAKELPARAM(ui::Centre(*ui::Find(window, L"btn")).x, 45);
  const POINT up = ui::Centre(*ui::Find(window, L"lbl"));
  ::PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, down);
  ::PostMessageW(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(up.x, up.y));
  ui::PumpUntilIdle();
  EXPECT_TRUE(window.log.empty());
  // The caption strip drags the window where no button sits.
  RECT rect;
  ::GetWindowRect(hwnd, &rect);
  EXPECT_EQ(::SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(rect.left + 150, rect.top + 10)), HTCAPTION);
  EXPECT_EQ(::SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(rect.left + 20, rect.top + 50)), HTCLIENT);
}

// Purpose: a skin with rounded corners and a shadow gives a layered window with room for the shadow around the box; the shadow takes no clicks, the caption strip lies inside the box and scales with the DPI, controls still take real clicks.
TEST_F(KitWindowTest, FramedWindowLeavesRoomForTheShadow) {
  std::string skin = kTestSkin;
  skin.replace(skin.find(R"(caption="30")"), 12,
               R"(caption="30" roundcorner="4,4" showshadow="true" shadowsize="10" shadowposition="0,2")");
  test::WriteFileBytes(dir_ / L"framed_skin.xml", skin);
  RecordingWindow window(L"framed_skin.xml");
  HWND hwnd = Open(window);
  ASSERT_TRUE(hwnd);
  EXPECT_TRUE(window.m_pm.IsLayered());
  for (const UINT dpi : {96u, 192u}) {
    SCOPED_TRACE(dpi);
    if (dpi != window.m_pm.GetDpi()) {
      RECT proposed{0, 0, 2 * 320, 2 * 220};
      ::SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&proposed));
    }
    auto scale = [&](int v) { return ::MulDiv(v, static_cast<int>(dpi), 96); };
    auto sides = [](const RECT& r) { return std::vector<LONG>{r.left, r.top, r.right, r.bottom}; };
    // Margins: 10 - 0 left and right, 10 - 2 above, 10 + 2 below.
    EXPECT_EQ(sides(window.m_pm.GetFrameMargins()), sides(RECT{scale(10), scale(8), scale(10), scale(12)}));
    RECT client;
    ::GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, scale(320));
    EXPECT_EQ(client.bottom, scale(220));
    ui::Render(window);
    const RECT box = ui::Find(window, L"root")->GetPos();
    EXPECT_EQ(sides(box), sides(RECT{scale(10), scale(8), scale(310), scale(208)}));
    RECT rect;
    ::GetWindowRect(hwnd, &rect);
    auto hit = [&](int x, int y) { return ::SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(rect.left + x, rect.top + y)); };
    EXPECT_EQ(hit(scale(150), scale(4)), HTTRANSPARENT);
    EXPECT_EQ(hit(scale(150), scale(215)), HTTRANSPARENT);
    EXPECT_EQ(hit(scale(150), box.top + scale(25)), HTCAPTION);
    EXPECT_EQ(hit(scale(150), box.top + scale(35)), HTCLIENT);
    window.log.clear();
    ui::PostClickAt(hwnd, ui::Centre(*ui::Find(window, L"btn")));
    EXPECT_EQ(window.log, (std::vector<std::wstring>{L"click:btn"}));
  }
}

// Purpose: timers are per control, listed, fired synchronously on demand and gone once killed.
TEST_F(KitWindowTest, TimersPerControl) {
  RecordingWindow window(L"test_skin.xml");
  ASSERT_TRUE(Open(window));
  CControlUI* btn = ui::Find(window, L"btn");
  CControlUI* lbl = ui::Find(window, L"lbl");
  ASSERT_TRUE(window.m_pm.SetTimer(btn, 7, 60000));
  ASSERT_TRUE(window.m_pm.SetTimer(lbl, 7, 50000));
  UINT elapse = 0;
  EXPECT_TRUE(ui::HasTimer(window, L"btn", 7, &elapse));
  EXPECT_EQ(elapse, 60000u);
  EXPECT_EQ(ui::Timers(window).size(), 2u);
  EXPECT_TRUE(ui::FireTimer(window, L"lbl", 7));
  EXPECT_EQ(window.log, (std::vector<std::wstring>{L"timer:lbl#7"}));
  EXPECT_TRUE(window.m_pm.KillTimer(btn, 7));
  EXPECT_FALSE(ui::FireTimer(window, L"btn", 7));
  EXPECT_EQ(ui::Timers(window).size(), 1u);
}

// Purpose: rendering draws colours and the progress fill at its value.
TEST_F(KitWindowTest, RenderShowsColoursAndProgressFill) {
  RecordingWindow window(L"test_skin.xml");
  ASSERT_TRUE(Open(window));
  auto bitmap = ui::Render(window);
  ASSERT_EQ(bitmap.width, 300);
  const RECT btn = ui::Find(window, L"btn")->GetPos();
  EXPECT_EQ(bitmap.At(btn.left + 2, btn.top + 2), 0x00FF00u);
  EXPECT_EQ(bitmap.At(2, 195), 0x204060u);
  const RECT bar = ui::Find(window, L"bar")->GetPos();
  const int y = (bar.top + bar.bottom) / 2;
  EXPECT_EQ(bitmap.At(bar.left + 74, y), 0xFF0000u);
  EXPECT_EQ(bitmap.At(bar.left + 76, y), 0xFFFFFFu);
}

// A modal box over an owner: refuses its first close request and records what it sees.
class Box : public RecordingWindow {
 public:
  using RecordingWindow::RecordingWindow;
  const wchar_t* GetWindowClassName() const override { return L"duilib_kit_test_box"; }
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& handled) override {
    handled = ++close_requests == 1;
    return 0;
  }
  LRESULT HandleCustomMessage(UINT msg, WPARAM, LPARAM, BOOL& handled) override {
    HWND owner = ::GetWindow(GetHWND(), GW_OWNER);
    if (msg == WM_APP) owner_enabled_inside = ::IsWindowEnabled(owner) != FALSE;
    if (msg == WM_DESTROY) owner_enabled_at_destroy = ::IsWindowEnabled(owner) != FALSE;
    handled = FALSE;
    return 0;
  }
  int close_requests = 0;
  bool owner_enabled_inside = true;
  bool owner_enabled_at_destroy = false;
};

// Purpose: the modal loop disables the owner, re-enables it before the box goes, returns the result, passes WM_QUIT on;
// an owner that was disabled already when the box came (its own wait, another box) stays disabled when it goes.
TEST_F(KitWindowTest, ModalBoxOwnerAndQuit) {
  RecordingWindow owner(L"test_skin.xml");
  HWND owner_hwnd = Open(owner);
  ASSERT_TRUE(owner_hwnd);
  {
    Box box(L"test_skin.xml");
    ASSERT_TRUE(box.Create(owner_hwnd, L"box", WS_POPUP, 0, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT));
    ::PostMessageW(box.GetHWND(), WM_APP, 0, 0);
    box.Close(9);  // refused by the close request
    box.Close(5);
    EXPECT_EQ(box.ShowModal(), 5u);
    EXPECT_EQ(box.close_requests, 2);
    EXPECT_FALSE(box.owner_enabled_inside);
    EXPECT_TRUE(box.owner_enabled_at_destroy);
    EXPECT_TRUE(::IsWindowEnabled(owner_hwnd));
    EXPECT_EQ(box.GetHWND(), nullptr);
  }
  {
    Box box(L"test_skin.xml");
    ASSERT_TRUE(box.Create(owner_hwnd, L"box", WS_POPUP, 0, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT));
    ::PostQuitMessage(3);
    box.ShowModal();
    EXPECT_TRUE(box.owner_enabled_at_destroy);
    EXPECT_EQ(box.GetHWND(), nullptr);
    MSG msg;
    ASSERT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
  }
  ::EnableWindow(owner_hwnd, FALSE);
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "ended by a quit" : "closed");
    Box box(L"test_skin.xml");
    ASSERT_TRUE(box.Create(owner_hwnd, L"box", WS_POPUP, 0, 0, 0, CW_USEDEFAULT, CW_USEDEFAULT));
    if (quit) {
      ::PostQuitMessage(4);
    } else {
      box.Close(9);  // refused by the close request
      box.Close(5);
    }
    box.ShowModal();
    EXPECT_FALSE(box.owner_enabled_at_destroy);
    EXPECT_FALSE(::IsWindowEnabled(owner_hwnd));
    EXPECT_EQ(box.GetHWND(), nullptr);
    MSG msg;
    EXPECT_EQ(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE, quit);
  }
  ::EnableWindow(owner_hwnd, TRUE);
}

}  // namespace
