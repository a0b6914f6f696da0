// The asset bundle and the translation lookups on top of it.
#include <gtest/gtest.h>

#include <stb_image.h>

#include <set>
#include <tuple>

#include "assets/assets.hpp"
#include "quorlin-viewer/tr.hpp"

namespace quorlin_viewer {
namespace {

const char* const LANGS[] = {"de", "es", "fr", "ja", "pt", "ru", "zhcn", "zhhk"};

TEST(ViewerAssets, TablesAreSortedAndUnique) {
  ASSERT_EQ(quorlin_assets::groups().size(), 3u);
  for (const auto& g : quorlin_assets::groups()) {
    for (size_t i = 1; i < g.files.size(); ++i) EXPECT_LT(g.files[i - 1].path, g.files[i].path);
    for (const auto& c : g.catalogues) {
      for (size_t i = 1; i < c.entries.size(); ++i) {
        EXPECT_LT(std::tie(c.entries[i - 1].context, c.entries[i - 1].source),
                  std::tie(c.entries[i].context, c.entries[i].source))
            << c.name;
      }
    }
  }
}

TEST(ViewerAssets, FileLookup) {
  auto a = quorlin_assets::get("legal/third-party.txt");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(quorlin_assets::get("/legal/third-party.txt")->data(), a->data());
  EXPECT_EQ(quorlin_assets::get("//legal/third-party.txt")->data(), a->data());
  EXPECT_FALSE(quorlin_assets::get("Legal/third-party.txt"));
  EXPECT_FALSE(quorlin_assets::get("legal/none.txt"));
  EXPECT_TRUE(quorlin_assets::get("legal/quorlin-eula.txt"));
  EXPECT_FALSE(quorlin_assets::text("legal/none.txt"));
  std::string notices = legal_notices();
  EXPECT_EQ(notices, *quorlin_assets::text("legal/third-party.txt"));
  for (const char* lib : {"Dear ImGui", "SDL", "{fmt}", "Fontconfig", "FreeType", "stb_image", "DejaVu", "Noto"}) {
    EXPECT_NE(notices.find(lib), std::string::npos) << lib;
  }
}

TEST(ViewerAssets, EveryIconIsAPng) {
  const char* const names[] = {
      "back-button", "forward-button", "fitPage-button", "fitPageOn-button", "fitWidth-button",
      "fitWidthOn-button", "menu-actual-size.png", "menu-full-screen", "menu-mark.png", "menu-next.png",
      "menu-previous.png", "menu-recover.png", "rotate-clockwise", "rotate-counterclockwise", "zoom-in.png",
      "zoom-out.png", "media-mute.png", "media-pause.png", "media-play.png", "media-stop.png", "display-mode",
      "findNext-button", "findPrevious-button", "findSettings-button", "menu-exit.png", "menu-locate.png",
      "zoom-to-selection"};
  const auto& group2 = quorlin_assets::groups()[2];
  EXPECT_EQ(group2.files.size(), 28u);
  for (const char* n : names) {
    ui::ImageSource src = icon(n);
    EXPECT_EQ(src.uri, std::string("bytes://") + n);
    int w = 0, h = 0, c = 0;
    stbi_uc* px = stbi_load_from_memory(src.bytes.data(), static_cast<int>(src.bytes.size()), &w, &h, &c, 4);
    EXPECT_NE(px, nullptr) << n;
    stbi_image_free(px);
  }
  EXPECT_TRUE(icon("not-there").bytes.empty());
  auto window_icon = quorlin_assets::get("icons/quorlin-viewer_256.png");
  ASSERT_TRUE(window_icon);
  int w = 0, h = 0, c = 0;
  ASSERT_TRUE(stbi_info_from_memory(window_icon->data(), static_cast<int>(window_icon->size()), &w, &h, &c));
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 256);
}

// The eight viewer catalogues hold the same 70 keys, each translated once.
TEST(ViewerAssets, ViewerCataloguesAreComplete) {
  std::set<std::pair<std::string_view, std::string_view>> keys;
  for (const char* lang : LANGS) {
    std::string name = std::string("share/") + lang + "/quorlin-viewer_" + lang;
    const quorlin_assets::Catalogue* found = nullptr;
    for (const auto& c : quorlin_assets::groups()[2].catalogues) {
      if (c.name == name) found = &c;
    }
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->entries.size(), 70u) << name;
    std::set<std::pair<std::string_view, std::string_view>> these;
    for (const auto& e : found->entries) {
      these.emplace(e.context, e.source);
      EXPECT_FALSE(e.translation.empty()) << name << " " << e.source;
      EXPECT_EQ(e.translation.find('\x1f'), std::string_view::npos) << name << " " << e.source;
    }
    if (keys.empty()) keys = these;
    EXPECT_EQ(these, keys) << name;
    std::string qt = std::string("share/") + lang + "/qt_" + lang;
    bool has_qt = false;
    for (const auto& c : quorlin_assets::groups()[0].catalogues) has_qt |= c.name == qt;
    EXPECT_TRUE(has_qt) << qt;
  }
}

TEST(ViewerAssets, Translations) {
  const std::string empty, ja = "ja", de = "de", xx = "xx";
  EXPECT_EQ(tr_in(&empty, "MainWindow", "E&xit"), "Exit");
  EXPECT_EQ(tr_in(nullptr, "MainWindow", "E&xit"), "Exit");
  EXPECT_EQ(tr_in(&ja, "CAboutDialog", "&Close"), "閉じる(C)");
  EXPECT_EQ(tr_in(&de, "CAboutDialog", "&Close"), "Schließen");
  EXPECT_EQ(tr_in(&de, "MainWindow", "Next"), "Weiter");
  EXPECT_EQ(tr_in(&xx, "MainWindow", "&File"), "File");
  EXPECT_EQ(tr_in(&de, "MainWindow", "Not && a key"), "Not  a key");
  EXPECT_EQ(tr_in(&de, "XpdfViewer", "Previous page"), "Previous page");
  EXPECT_EQ(*quorlin_assets::raw_tr("share/ru/qt_ru", "QFileDialog", "%n file(s)"),
            "%n файл\x1f%n файла\x1f%n файлов");
  EXPECT_EQ(*quorlin_assets::tr("share/ru/qt_ru", "QFileDialog", "%n file(s)"), "%n файл");
  EXPECT_FALSE(quorlin_assets::tr("share/ru/qt_ru", "QFileDialog", "missing"));
  EXPECT_FALSE(quorlin_assets::tr("share/none/qt_none", "QFileDialog", "%n file(s)"));
}

}  // namespace
}  // namespace quorlin_viewer
