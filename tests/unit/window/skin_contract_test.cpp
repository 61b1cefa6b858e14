// The skins inside the built executable: what the window code binds is there, of its class,
// in its starting state, and the skin hand-over reads them from the executable's resource.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "paint_manager.h"
#include "skin_builder.h"
#include "wrapper/skin_setup.h"

namespace {

using namespace DuiLib;

// Builds the installer's path from the folder of the running test program plus the relative path
// compiled in as CORVANE_INSTALLER_REL, so the tests find it wherever the build tree sits.
std::filesystem::path Installer() {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path() / CORVANE_INSTALLER_REL;
}

// Each test gets the installer's skin handed over in SetUp, and TearDown undoes it, so the static
// paint-manager state one test sets up never leaks into the next.
class SkinContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading as a data file and image resource maps the installer only so that its resources can
    // be read; none of its code runs in the test process.
    module_ = ::LoadLibraryExW(Installer().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
    // An ASSERT here ends the test before its body, so every test body can rely on the skin having
    // been handed over.
    ASSERT_TRUE(SetUpWindowSkin(module_));
  }
  void TearDown() override {
    // The static resources and the instance are cleared before the module they came from is freed,
    // and in that order, so no later lookup reaches the unloaded image.
    CPaintManagerUI::ResetResources();
    CPaintManagerUI::SetInstance(nullptr);
    if (module_) ::FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

// Purpose: a name missing from the embedded skin is not read from beside the program, whose
// folder is often the user's downloads (nor beside the program that loaded the skin).
TEST_F(SkinContractTest, NameMissingFromTheSkinIsNotReadBesideTheProgram) {
  // A name the skin does not hold, written as a real file in both places the loader could have
  // fallen back to.
  const wchar_t kName[] = L"corvane_planted_skin_name.xml";
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The first place is the installer's folder and the second is this test program's folder, the
  // one that loaded the skin.
  const std::filesystem::path places[] = {Installer().parent_path() / kName,
                                          std::filesystem::path(self).parent_path() / kName};
  // The destructor deletes both planted files even when an ASSERT below returns early; the
  // error_code overload keeps a missing file from throwing.
  struct Remove {
    const std::filesystem::path* places;
    ~Remove() {
      std::error_code ec;
      for (int i = 0; i < 2; ++i) std::filesystem::remove(places[i], ec);
    }
  } remove{places};
  for (const auto& place : places) {
    // Opening with "wb" creates or truncates the file; the minimal window XML would parse, so any
    // fallback to disk would show up as a successful read.
    std::FILE* file = _wfopen(place.c_str(), L"wb");
    ASSERT_NE(file, nullptr);
    std::fputs("<Window/>", file);
    std::fclose(file);
  }
  EXPECT_FALSE(CPaintManagerUI::ZipHasEntry(kName));
  // Both checks must fail: the zip has no entry, and the loader, given a 1 MiB cap (1 << 20), does
  // not fall back to the files on disk.
  EXPECT_FALSE(CPaintManagerUI::LoadResource(kName, 1 << 20));
}

enum class Kind { kContainer, kLabel, kButton, kOption, kProgress, kEdit };

// The check uses dynamic_cast, so a control of a subclass also passes. It tests "is a", not the
// exact class.
bool IsKind(CControlUI* c, Kind kind) {
  switch (kind) {
    case Kind::kContainer: return dynamic_cast<CContainerUI*>(c) != nullptr;
    case Kind::kLabel: return dynamic_cast<CLabelUI*>(c) != nullptr;
    case Kind::kButton: return dynamic_cast<CButtonUI*>(c) != nullptr;
    case Kind::kOption: return dynamic_cast<COptionUI*>(c) != nullptr;
    case Kind::kProgress: return dynamic_cast<CProgressUI*>(c) != nullptr;
    case Kind::kEdit: return dynamic_cast<CEditUI*>(c) != nullptr;
  }
  // This is reached only for a value outside the enumerators.
  return false;
}

// Because visible defaults to true, the tables mark only the controls that start hidden, with a
// trailing false.
struct Expected {
  const wchar_t* name;
  Kind kind;
  bool visible = true;
};

// Purpose: every control the main window binds exists with its class; cards that start hidden are hidden.
TEST_F(SkinContractTest, MainSkinHoldsEveryBoundControl) {
  CPaintManagerUI pm;
  // The initial size comes from the skin's root and is readable before the tree is attached.
  auto root = CDialogBuilder::Create(L"corvan_install_ui.xml", pm);
  ASSERT_TRUE(root);
  EXPECT_EQ(pm.GetInitSize().cx, 664);
  EXPECT_EQ(pm.GetInitSize().cy, 480);
  // FindControl works only once the root has been attached to the manager, which takes ownership
  // of it.
  pm.AttachDialog(std::move(root));
  const Expected controls[] = {
      {L"main_card", Kind::kContainer}, {L"install_btn", Kind::kButton}, {L"close_btn", Kind::kButton},
      {L"install_start_card", Kind::kContainer}, {L"authorize_option", Kind::kOption},
      {L"agreement_label", Kind::kButton}, {L"policy_label", Kind::kButton},
      {L"installing_card", Kind::kContainer, false}, {L"installing_precent_label", Kind::kLabel},
      {L"installing_progress", Kind::kProgress}, {L"display_card", Kind::kContainer}, {L"mini_btn", Kind::kButton},
      {L"main_display_card", Kind::kContainer}, {L"main_logo_card", Kind::kContainer},
      {L"app_logo_card", Kind::kContainer, false}, {L"title_tag_label", Kind::kLabel},
      {L"main_logo_tag_label", Kind::kLabel}, {L"app_label", Kind::kLabel}, {L"app_install_name_label", Kind::kLabel},
      {L"app_install_tips_label", Kind::kLabel}, {L"installing_display_card", Kind::kContainer, false},
      {L"carousel_0_btn", Kind::kButton}, {L"carousel_1_btn", Kind::kButton}, {L"carousel_2_btn", Kind::kButton},
      {L"carousel_3_btn", Kind::kButton}, {L"expand_btn", Kind::kButton}, {L"expand_label", Kind::kButton},
      {L"custom_install_card", Kind::kContainer, false}, {L"options_panel", Kind::kContainer},
      {L"browse_label", Kind::kLabel}, {L"browse_layout", Kind::kContainer}, {L"install_path_edit", Kind::kEdit},
      {L"need_space_label", Kind::kLabel}, {L"left_space_label", Kind::kLabel},
      {L"space_info_layout", Kind::kContainer}, {L"disk_label", Kind::kLabel}, {L"browse_btn", Kind::kButton},
      {L"start_menu_option", Kind::kOption}, {L"desktop_link_option", Kind::kOption},
      {L"auto_start_option", Kind::kOption}, {L"feedback_icon", Kind::kButton}, {L"feedback_label", Kind::kButton},
      {L"install_complete_card", Kind::kContainer, false}, {L"complete_btn", Kind::kButton},
      {L"installing_brand_hint", Kind::kLabel},
  };
  for (const auto& e : controls) {
    CControlUI* c = pm.FindControl(e.name);
    // This ASSERT stops the loop at the first missing control, because the next lines dereference
    // c; the streamed name identifies which entry failed.
    ASSERT_NE(c, nullptr) << std::wstring(e.name);
    EXPECT_TRUE(IsKind(c, e.kind)) << std::wstring(e.name);
    EXPECT_EQ(c->IsVisible(), e.visible) << std::wstring(e.name);
  }
  // These are the starting states the window code relies on: the install button starts disabled,
  // the agreement starts unticked and the folder edit starts read-only.
  EXPECT_FALSE(pm.FindControl(L"install_btn")->IsEnabled());
  EXPECT_FALSE(pm.FindControl<COptionUI>(L"authorize_option")->IsSelected());
  EXPECT_TRUE(pm.FindControl<CEditUI>(L"install_path_edit")->IsReadOnly());
  // Every picture the skin names decodes.
  for (const wchar_t* picture : {L"img/bkg_main.png", L"img/bkg_custom_install.png", L"img/sdk_cvn.png",
                                 L"img/main_btn_normal.png", L"img/main_btn_disable.png", L"img/carousel_3.png",
                                 L"img/carousel_enable_btn.png", L"img/expand_up_btn_hover.png"}) {
    SIZE size{};
    // A non-null image means the picture was found in the skin and decoded.
    EXPECT_NE(pm.GetImage(picture, &size), nullptr) << std::wstring(picture);
  }
}

// Purpose: the two boxes' skins hold their controls in their sizes; the question box has corners of radius 4 and a shadow.
TEST_F(SkinContractTest, BoxSkins) {
  struct Box {
    const wchar_t* file;
    SIZE size;
    std::vector<Expected> controls;
    int corner_radius;
    bool shadow;
  } boxes[] = {
      {L"corvan_install_messagebox.xml", {464, 220},
       {{L"close_btn", Kind::kButton}, {L"confirm_btn", Kind::kButton}, {L"cancel_btn", Kind::kButton},
        {L"title_label", Kind::kLabel}, {L"content_label", Kind::kLabel}, {L"feedback_icon", Kind::kButton},
        {L"feedback_label", Kind::kButton}},
       4, true},
      {L"corvan_install_feedback_box.xml", {474, 220},
       {{L"close_btn", Kind::kButton}, {L"joinwubbo_btn", Kind::kButton}, {L"forum_btn", Kind::kButton},
        {L"diagnosis_option", Kind::kOption}, {L"content_label", Kind::kLabel}, {L"title_label", Kind::kLabel},
        {L"diagnosis_label", Kind::kButton}},
       0, false},
  };
  for (auto& box : boxes) {
    // A fresh manager is made for each box, so the sizes and frames of one skin cannot carry over
    // to the next.
    CPaintManagerUI pm;
    auto root = CDialogBuilder::Create(box.file, pm);
    ASSERT_TRUE(root) << std::wstring(box.file);
    EXPECT_EQ(pm.GetInitSize().cx, box.size.cx);
    EXPECT_EQ(pm.GetInitSize().cy, box.size.cy);
    EXPECT_EQ(pm.GetCaptionHeight(), 32);
    EXPECT_EQ(pm.GetFrame().corner.cx, box.corner_radius);
    EXPECT_EQ(pm.GetFrame().corner.cy, box.corner_radius);
    // A shadow counts only when its size is positive and the colour's alpha byte (bits 24–31) is
    // non-zero. For example, a colour of 0x40000000 gives 0x40, which counts.
    EXPECT_EQ(pm.GetFrame().shadow_size > 0 && (pm.GetFrame().shadow_color >> 24) > 0, box.shadow);
    pm.AttachDialog(std::move(root));
    for (const auto& e : box.controls) {
      CControlUI* c = pm.FindControl(e.name);
      ASSERT_NE(c, nullptr) << std::wstring(e.name);
      EXPECT_TRUE(IsKind(c, e.kind)) << std::wstring(e.name);
    }
  }
  // This runs after the loop, on a manager of its own, to check that the feedback box's diagnosis
  // option starts ticked.
  CPaintManagerUI pm;
  auto root = CDialogBuilder::Create(L"corvan_install_feedback_box.xml", pm);
  pm.AttachDialog(std::move(root));
  EXPECT_TRUE(pm.FindControl<COptionUI>(L"diagnosis_option")->IsSelected());
}

// Purpose: a module without the zip resource hands nothing over and leaves plain files to read.
TEST(SkinSetupTest, ModuleWithoutZipFallsBackToFolder) {
  // This is a plain TEST: the fixture's SetUp would ASSERT on this module, which has no zip
  // resource, so the hand-over returns false.
  EXPECT_FALSE(SetUpWindowSkin(::GetModuleHandleW(nullptr)));
  EXPECT_FALSE(CPaintManagerUI::LoadResource(L"corvan_install_ui.xml", 1 << 20));
  // The static state is cleaned up by hand here, since there is no TearDown.
  CPaintManagerUI::ResetResources();
  CPaintManagerUI::SetInstance(nullptr);
}

}  // namespace
