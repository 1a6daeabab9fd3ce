/*
 * Checks how the icons of a deck are collected, cached and sent to the panel. build_app_icon_set
 * gets a data folder, the deck pages and a flag: with true it may extract missing icons through
 * the image tool, with false it serves only what the cache holds, as at start-up. The cache is a
 * folder with index.json and one .pack and .png pair per distinct icon, named by the pack's hash.
 * The tests therefore build once to fill it, then change the deck, a file or the tool table and
 * build again. Most use plain white icons, whose pack is known byte for byte.
 */
#include "apps/icon_set.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "apps/platform_tools.hpp"
#include "fixtures.hpp"
#include "storage/first_run.hpp"
#include "support/scoped_env.hpp"

namespace bv::apps {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The action type and icon source keep their defaults, with which a slot is eligible for an icon;
// tests that need another kind set it afterwards.
DeckSlot app_slot(std::string id, std::string target, std::optional<std::string> match = std::nullopt) {
  DeckSlot s;
  s.id = std::move(id);
  s.target = std::move(target);
  s.matchApp = std::move(match);
  return s;
}

std::vector<DeckPage> one_page(std::vector<DeckSlot> slots) {
  DeckPage p;
  p.id = "p";
  p.slots = std::move(slots);
  return {p};
}

// A missing folder gives an empty list instead of an exception. The names are sorted because
// directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class AppsIconSet : public ::testing::Test {
 protected:
  // Declared before the paths and the tool table, which are all built from it during
  // initialisation.
  TempDir root;
  fs::path apps = root / "Applications";
  fs::path data = root / "data";
  fs::path cache = data / "app-icons";
  std::optional<ScopedPlatformTools> tools{test::test_tools(root.path())};

  // Tools that must not run: the cache alone has to serve.
  void forbid_tools() {
    PlatformTools t = test::test_tools(root.path());
    // No such file exists, so an extraction cannot succeed, and an icon that still appears must
    // come from the cache.
    t.image_tool = root / "no-such-tool";
    tools.reset();
    tools.emplace(t);
  }
};

TEST_F(AppsIconSet, DefaultDeckWithWhiteIconsHasTheExpectedVersion) {
  for (const char* name :
       {"Cursor", "Terminal", "Google Chrome", "Codex", "WeChat", "Notes", "Finder", "Music", "Calendar", "Reminders"})
    test::make_bundle(apps, std::string(name) + ".app", {}, test::white_icns());
  const AppIconSet set = build_app_icon_set(data, default_deck().pages, true);
  ASSERT_EQ(set.icons.size(), 10u);
  // The version depends on the slot ids and hashes, so this value changes if the default deck's
  // slots, the pack format or the hashing changes.
  EXPECT_EQ(set.version, "e6a673e4f810");
  for (const auto& [slot, e] : set.icons) {
    EXPECT_EQ(e.hash, "8705dcab") << slot;
    EXPECT_EQ(e.data, base64_encode(std::string(512, '\xFF')));
    // Base64 writes 4 characters for each started group of 3 bytes: 512 bytes make 171 groups, and
    // 171 * 4 = 684.
    EXPECT_EQ(e.data.size(), 684u);
    // 8 for the signature, 25 for IHDR, 4,151 for IDAT and 12 for IEND. The IDAT figure is 4,128
    // bytes of rows plus 11 of zlib framing and 12 of chunk framing.
    EXPECT_EQ(e.png.size(), 4196u);
  }
  // Equal packs share one pair of files.
  EXPECT_EQ(names_in(cache), (std::vector<std::string>{"8705dcab.pack", "8705dcab.png", "index.json"}));
  EXPECT_TRUE(set.icons.contains("slot-11"));
  EXPECT_FALSE(set.icons.contains("slot-8"));  // open_url slot
}

TEST_F(AppsIconSet, CacheSurvivesARestartWithoutRunningTheTool) {
  test::make_bundle(apps, "Notes.app", {}, test::white_icns());
  const auto pages = one_page({app_slot("a", "Notes")});
  const AppIconSet first = build_app_icon_set(data, pages, true);
  ASSERT_EQ(first.icons.size(), 1u);
  const std::string index = test::read_file(cache / "index.json");
  // Equal text alone would not reveal a second write, so the inode is compared too: a new file put
  // in its place would have another one.
  struct stat before {};
  ASSERT_EQ(::stat((cache / "index.json").c_str(), &before), 0);
  forbid_tools();
  // Both modes must work without the tool: a full cache leaves nothing to extract even when
  // extraction is allowed.
  EXPECT_EQ(build_app_icon_set(data, pages, false), first);
  EXPECT_EQ(build_app_icon_set(data, pages, true), first);
  EXPECT_EQ(test::read_file(cache / "index.json"), index);
  // The same index is not written again: the file is the one written first.
  struct stat after {};
  ASSERT_EQ(::stat((cache / "index.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Checks the layout as well as the content: two-space indent, slot_id and target first, hash
  // last, and a newline at the end.
  EXPECT_TRUE(index.starts_with("[\n  {\n    \"slot_id\": \"a\",\n    \"target\": \"Notes\",\n")) << index;
  EXPECT_TRUE(index.ends_with("\"hash\": \"8705dcab\"\n  }\n]\n")) << index;
}

// The damaged forms are half a file, valid JSON that is not an array, and a record with a repeated
// key. The index is dropped whole in each case, and the icon files go with it because no record
// names them any more.
TEST_F(AppsIconSet, TornIndexEmptiesTheSetAndIsRebuilt) {
  test::make_bundle(apps, "Notes.app", {}, test::white_icns());
  const auto pages = one_page({app_slot("a", "Notes")});
  ASSERT_EQ(build_app_icon_set(data, pages, true).icons.size(), 1u);
  const std::string good = test::read_file(cache / "index.json");
  for (const std::string& torn :
       {good.substr(0, good.size() / 2), std::string("{}"), std::string("[{\"slot_id\":\"a\",\"slot_id\":\"a\"}]")}) {
    // Each round starts from a complete cache, since the last line of the loop has rebuilt it.
    test::write_file(cache / "index.json", torn);
    const AppIconSet start = build_app_icon_set(data, pages, false);
    EXPECT_TRUE(start.icons.empty());
    EXPECT_EQ(start.version, "");
    EXPECT_EQ(test::read_file(cache / "index.json"), "[]\n");
    EXPECT_EQ(names_in(cache), (std::vector<std::string>{"index.json"}));
    // The next extraction run brings everything back.
    EXPECT_EQ(build_app_icon_set(data, pages, true).icons.size(), 1u);
  }
}

// Seven slots leave two icons. Preset and open_url slots are passed over, the first of two equal
// ids wins, and a blank target falls back to matchApp. An unknown application or a blank target
// without matchApp gives no entry.
TEST_F(AppsIconSet, SlotRulesAndCandidates) {
  test::make_bundle(apps, "Notes.app", {}, test::white_icns());
  test::make_bundle(apps, "Red.app", {}, test::make_icns({{"ic07", test::solid_png(255, 0, 0, 255)}}));
  DeckSlot preset = app_slot("preset", "Notes");
  preset.iconSource = DeckIconSource::preset;
  DeckSlot url = app_slot("url", "Notes");
  url.actionType = DeckActionType::open_url;
  const auto pages = one_page({preset, url, app_slot("dup", "Notes"), app_slot("dup", "Red"),
                               app_slot("blank", "  ", "Red"), app_slot("missing", "Nope"), app_slot("none", " ")});
  const AppIconSet set = build_app_icon_set(data, pages, true);
  ASSERT_EQ(set.icons.size(), 2u);
  // White proves that the first dup slot, Notes, was used. Had the second won, the red icon would
  // show: red has grey level 5 against 15 for white, so its hash differs.
  EXPECT_EQ(set.icons.at("dup").hash, "8705dcab");
  EXPECT_NE(set.icons.at("blank").hash, "8705dcab");
  auto index = read_icon_index(test::read_file(cache / "index.json"));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 2u);
  // The index follows the deck's order, with dup at 0 and blank at 1, and records the name that
  // was actually found, not the blank target.
  EXPECT_EQ((*index)[1].slot_id, "blank");
  EXPECT_EQ((*index)[1].target, "Red");
  // The version does not depend on the deck's order.
  const auto reversed = one_page({app_slot("blank", "", "Red"), app_slot("dup", "Notes")});
  EXPECT_EQ(build_app_icon_set(data, reversed, true).version, set.version);
}

TEST_F(AppsIconSet, StaleRecordsAndDamagedPacks) {
  const fs::path bundle = test::make_bundle(apps, "Notes.app", {}, test::white_icns());
  const auto pages = one_page({app_slot("a", "Notes")});
  ASSERT_EQ(build_app_icon_set(data, pages, true).icons.size(), 1u);
  // Touching the icon file: a miss at start-up, but the files are kept.
  const fs::path icon = bundle / "Contents" / "Resources" / "AppIcon.icns";
  // Moving the time by five seconds makes the change visible even where file times are coarse, and
  // needs no waiting.
  fs::last_write_time(icon, fs::last_write_time(icon) + std::chrono::seconds(5));
  EXPECT_TRUE(build_app_icon_set(data, pages, false).icons.empty());
  // The index, the pack and the PNG all remain: a stale record hides the icon but does not sweep
  // its files.
  EXPECT_EQ(names_in(cache).size(), 3u);
  EXPECT_EQ(build_app_icon_set(data, pages, true).icons.size(), 1u);
  // A 511-byte pack is a miss.
  std::string pack = test::read_file(cache / "8705dcab.pack");
  // The build just before renewed the record, so the pack's length is the only reason left for a
  // miss.
  test::write_file(cache / "8705dcab.pack", pack.substr(0, 511));
  EXPECT_TRUE(build_app_icon_set(data, pages, false).icons.empty());
  // Removing the slot drops its record and sweeps its files.
  EXPECT_TRUE(build_app_icon_set(data, {}, false).icons.empty());
  EXPECT_EQ(test::read_file(cache / "index.json"), "[]\n");
  EXPECT_EQ(names_in(cache), (std::vector<std::string>{"index.json"}));
}

TEST_F(AppsIconSet, DesktopEntryIconsAreCachedToo) {
  // The fixture leaves these variables alone, so the test points them into its own folder; the
  // second names a folder that does not exist.
  test::ScopedEnv data_home("XDG_DATA_HOME", (root / "xdg").c_str());
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", (root / "none").c_str());
  test::write_at(root / "xdg/applications/editor.desktop",
                 "[Desktop Entry]\nType=Application\nName=Editor\nIcon=" + (root / "e.svg").string() + "\n");
  test::write_at(root / "e.svg",
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\" "
                 "fill=\"#fff\"/></svg>");
  const auto pages = one_page({app_slot("e", "Editor")});
  const AppIconSet first = build_app_icon_set(data, pages, true);
  ASSERT_EQ(first.icons.size(), 1u);
  // A white SVG of 8×8 ends in the same pack as the white bundle icons, so the hash does not
  // depend on the source format or size.
  EXPECT_EQ(first.icons.at("e").hash, "8705dcab");
  forbid_tools();
  EXPECT_EQ(build_app_icon_set(data, pages, false), first);
}

TEST_F(AppsIconSet, AStoppedBuildExtractsNothingAndKeepsTheCache) {
  test::make_bundle(apps, "Notes.app", {}, test::white_icns());
  test::make_bundle(apps, "Red.app", {}, test::make_icns({{"ic07", test::solid_png(255, 0, 0, 255)}}));
  ASSERT_EQ(build_app_icon_set(data, one_page({app_slot("a", "Notes")}), true).icons.size(), 1u);
  std::stop_source stop;
  // Stopping before the call keeps the outcome free of timing: slot a still comes from the cache,
  // while r would need an extraction and is left out.
  stop.request_stop();
  const AppIconSet set =
      build_app_icon_set(data, one_page({app_slot("a", "Notes"), app_slot("r", "Red")}), true, stop.get_token());
  EXPECT_EQ(set.icons.size(), 1u);
  EXPECT_TRUE(set.icons.contains("a"));
}

TEST_F(AppsIconSet, UnreadableIconLeavesTheSlotWithoutEntry) {
  // The length 16 is explicit because the text holds zero bytes. It equals the size in the header
  // (0x10), so the outer frame is right and the fault lies in the element: its size field reads
  // "age!", far beyond the end.
  test::make_bundle(apps, "Broken.app", {}, std::string("icns\0\0\0\x10garbage!", 16));
  test::make_bundle(apps, "Notes.app", {}, test::white_icns());
  const auto pages = one_page({app_slot("b", "Broken"), app_slot("n", "Notes")});
  const AppIconSet set = build_app_icon_set(data, pages, true);
  EXPECT_EQ(set.icons.size(), 1u);
  EXPECT_TRUE(set.icons.contains("n"));
}

// A failure must not abort the build: the result is an empty set, and the message names the slot.
// One newline in total, placed at the end, means exactly one line.
TEST_F(AppsIconSet, AFailedExtractionIsOneLineOnStandardError) {
  test::make_bundle(apps, "Broken.app", {}, std::string("icns\0\0\0\x10garbage!", 16));
  testing::internal::CaptureStderr();
  const AppIconSet set = build_app_icon_set(data, one_page({app_slot("b", "Broken")}), true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(set.icons.empty());
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(err.rfind("提取应用图标失败（b）：", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
}

TEST_F(AppsIconSet, PayloadKeepsItsKeyOrder) {
  AppIconSet empty;
  EXPECT_EQ(json::write(icons_app_payload(empty)), R"({"version":"","size":32,"levels":16,"icons":{}})");
  AppIconSet one;
  // Inserted as b, then a, while the payload lists a first: the order comes from the ids. The PNG
  // is not part of the payload.
  one.icons["b"] = AppIconEntry{"00000002", "BB==", "png"};
  one.icons["a"] = AppIconEntry{"00000001", "AA==", "png"};
  // Adding entries by hand does not update the version, so it is computed here once both are in.
  one.version = icon_set_version(one.icons);
  EXPECT_EQ(one.version.size(), 12u);
  EXPECT_EQ(
      json::write(icons_app_payload(one)),
      R"({"version":")" + one.version +
          R"(","size":32,"levels":16,"icons":{"a":{"hash":"00000001","data":"AA=="},"b":{"hash":"00000002","data":"BB=="}}})");
}

// One, two and three input bytes cover each padding case: two signs, one and none.
TEST(AppsIconSetText, Base64AndVersion) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(icon_set_version({}), "");
  std::map<std::string, AppIconEntry> a{{"x", {"11111111", "", ""}}}, b{{"y", {"11111111", "", ""}}},
      c{{"x", {"22222222", "", ""}}};
  // First the same hash under another slot id, then another hash under the same id: either change
  // must give a new version, or a changed set would look unchanged.
  EXPECT_NE(icon_set_version(a), icon_set_version(b));
  EXPECT_NE(icon_set_version(a), icon_set_version(c));
}

}  // namespace
}  // namespace bv::apps
