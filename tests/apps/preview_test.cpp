/*
 * Checks that an app's icon is rendered to PNG once and then served from a cache folder while its
 * key holds, and that old files in such a folder are pruned. The fixture builds a bundle with an
 * icon and installs test tools. Taking the image tool away afterwards shows whether a result came
 * from the cache.
 */
#include "apps/preview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/platform_tools.hpp"
#include "fixtures.hpp"

namespace bv::apps {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class AppsPreview : public ::testing::Test {
 protected:
  // Must stay the first member: the other three are built inside it.
  TempDir root;
  fs::path data = root / "data";
  std::optional<ScopedPlatformTools> tools{test::test_tools(root.path())};
  fs::path bundle = test::make_bundle(root / "Applications", "Notes.app", {}, test::white_icns());

  // With the image tool pointing nowhere, any attempt to render has to fail.
  void forbid_tools() {
    PlatformTools t = test::test_tools(root.path());
    t.image_tool = root / "no-such-tool";
    tools.reset();
    tools.emplace(t);
  }
  std::vector<fs::path> pngs() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With ec, a folder that does not exist yet gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(preview_dir(data), ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(AppsPreview, RendersThenServesFromTheCache) {
  auto first = render_app_preview_icon(data, "  Notes ");
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->size(), 4196u);
  ASSERT_EQ(pngs().size(), 1u);
  forbid_tools();
  auto again = render_app_preview_icon(data, "Notes");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **first);
  // A damaged cached file is rendered again: with no tool that fails.
  test::write_file(pngs().front(), "\x89PN");
  auto damaged = render_app_preview_icon(data, "Notes");
  ASSERT_FALSE(damaged);
}

TEST_F(AppsPreview, TouchedIconGetsANewKey) {
  ASSERT_TRUE(render_app_preview_icon(data, "Notes"));
  const fs::path icon = bundle / "Contents/Resources/AppIcon.icns";
  // The modification time is part of the key, and the file stored under the old key stays, which
  // makes two.
  fs::last_write_time(icon, fs::last_write_time(icon) + std::chrono::seconds(3));
  ASSERT_TRUE(render_app_preview_icon(data, "Notes"));
  EXPECT_EQ(pngs().size(), 2u);
}

TEST_F(AppsPreview, NothingForBlankTargetsAndAppsWithoutIcons) {
  test::make_bundle(root / "Applications", "Plain.app");
  for (const char* t : {"", "   ", "Plain", "Missing"}) {
    auto r = render_app_preview_icon(data, t);
    // Success without a value: having no icon is not an error.
    ASSERT_TRUE(r) << t;
    EXPECT_FALSE(*r) << t;
  }
  auto nul = render_app_preview_icon(data, std::string("No\0tes", 6));
  ASSERT_TRUE(nul);
  EXPECT_FALSE(*nul);
}

TEST_F(AppsPreview, KeyForm) {
  EXPECT_EQ(preview_cache_key("/A.app", 0, 0).size(), 16u);
  // The two numbers must not be interchangeable in the key.
  EXPECT_NE(preview_cache_key("/A.app", 1, 0), preview_cache_key("/A.app", 0, 1));
  EXPECT_TRUE(is_cached_png("\x89PNG"));
  EXPECT_FALSE(is_cached_png("\x89PN"));
}

TEST(AppsPreviewPrune, KeepsTheNewest250OfMoreThan300) {
  TempDir dir;
  const auto base = fs::file_time_type::clock::now();
  for (int i = 0; i < 301; ++i) {
    const fs::path p = dir / (std::to_string(1000 + i) + (i % 2 ? ".png" : ".PNG"));
    test::write_file(p, "x");
    // Set after writing, since writing stamps the file with the current time. A higher i is newer:
    // keeping 250 of 301 drops i = 0 to 50, so the lowest name left is 1051.
    fs::last_write_time(p, base - std::chrono::seconds(1000 - i));
  }
  // The newest file here; if it took one of the 250 places, only 249 images would be left below.
  test::write_file(dir / "keep.txt", "x");
  prune_preview_cache(dir.path());
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name == "keep.txt") continue;
    ++left;
    EXPECT_GE(std::stoi(name.substr(0, 4)), 1051) << name;
  }
  EXPECT_EQ(left, 250u);
  // 300 or fewer: nothing removed.
  TempDir small;
  for (int i = 0; i < 300; ++i) test::write_file(small / (std::to_string(i) + ".png"), "x");
  prune_preview_cache(small.path());
  EXPECT_EQ(std::distance(fs::directory_iterator(small.path()), fs::directory_iterator()), 300);
}

}  // namespace
}  // namespace bv::apps
