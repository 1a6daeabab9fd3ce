/*
 * Covers the packs compiled into the program and the loading of packs from the custom-screens
 * folder. Generated package texts are written to a temporary directory, load_screen_packs reads
 * them, and the tests look at its valid and invalid maps, both keyed by pack id or file stem. The
 * remaining tests pin the list record shown for a pack, the removal of Authorization headers from
 * a document, and the text and path of a stored pack file.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/write.hpp"
#include "screens/builtin_packs.hpp"
#include "screens/installed.hpp"
#include "support/json_parse.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using namespace bv::screens;
using json::Json;
using test::parse;

namespace {

// The root text binds to {{c.hh}}, so a caller that passes its own sources must still declare one
// named "c", or the package fails for an undeclared source.
std::string package_text(std::string_view id, std::string_view sources = R"({"c":{"type":"clock"}})") {
  return R"({"format":"brimvale.screen/1","id":")" + std::string(id) +
         R"(","name":"N","author":"A","version":"1.0.0","size":{"widthM":0.5,"heightM":0.3},"sources":)" +
         std::string(sources) + R"(,"root":{"type":"text","text":"{{c.hh}}"}})";
}

TEST(BuiltinPacks, EveryPackValidatesInOrder) {
  // The order is part of what is pinned, so a new built-in pack needs an entry at the matching
  // place in this list.
  const std::vector<std::string> order = {"agent-limits",      "weather",         "weather-voxel",
                                          "weather-window",    "weather-capsule", "stocks",
                                          "pomodoro",          "countdown",       "retro-clock",
                                          "news-ticker",       "world-time",      "xmas-tree-voxel",
                                          "voxel-snowman",     "voxel-fireplace", "voxel-desk-cat",
                                          "xmas-tree-anatomy", "anatomy-orrery",  "anatomy-metronome",
                                          "anatomy-musicbox"};
  auto packs = builtin_packs();
  ASSERT_EQ(packs.size(), order.size());
  for (std::size_t i = 0; i < packs.size(); ++i) {
    EXPECT_EQ(packs[i].id, order[i]);
    PackageResult r = parse_screen_package(packs[i].text);
    if (auto* m = std::get_if<std::vector<std::string>>(&r)) {
      ADD_FAILURE() << packs[i].id << ": " << m->front();
      // A rejected pack holds messages, and std::get below would throw on it. Skipping it lets the
      // remaining packs still be reported.
      continue;
    }
    const auto& p = std::get<ScreenPackage>(r);
    EXPECT_EQ(p.id, order[i]);
    EXPECT_EQ(p.author, "Brimvale");
  }
}

TEST(BuiltinPacks, AgentLimitsLayout) {
  // Index 0 is "agent-limits", as the order list above pins. If the pack were rejected, the
  // std::get on the next line would throw and fail the test.
  auto r = parse_screen_package(builtin_packs()[0].text);
  const auto& p = std::get<ScreenPackage>(r);
  EXPECT_EQ(p.name, "AI 额度");
  EXPECT_EQ(p.description, "Codex 与 Claude Code 的 5 小时 / 本周额度");
  const Json& root = p.document["root"];
  EXPECT_EQ(root["type"], "column");
  ASSERT_EQ(root["children"].size(), 2u);
  const Json& second = root["children"][1];
  EXPECT_EQ(second["align"], "center");
  ASSERT_EQ(second["children"].size(), 5u);
  EXPECT_EQ(second["children"][0]["text"], "CLAUDE");
  // The binding is kept as written in the document; validation does not resolve or rewrite it.
  EXPECT_EQ(second["children"][3]["value"], "{{agents.claude.weekly.usedPercent | round}}");
  EXPECT_EQ(p.sources.size(), 1u);
  EXPECT_EQ(p.sources[0].kind, DataSourceKind::agents);
}

TEST(InstalledPacks, EmptyFolderHoldsTheBuiltInPacks) {
  test::TempDir dir;
  // The temporary directory has no custom-screens folder yet. Loading creates it, with access for
  // the owner alone (0700).
  auto packs = load_screen_packs(dir.path());
  ASSERT_TRUE(packs) << packs.error().message;
  EXPECT_EQ(packs->valid.size(), 19u);
  EXPECT_TRUE(packs->invalid.empty());
  EXPECT_EQ(packs->folder, dir.path() / "custom-screens");
  EXPECT_EQ(test::mode_of(packs->folder), 0700u);
  for (const auto& [id, pack] : packs->valid) EXPECT_TRUE(pack.builtin) << id;
  EXPECT_EQ(packs->valid.begin()->first, "agent-limits");
  // Byte order puts the xmas-tree packs after world-time.
  EXPECT_EQ(packs->valid.rbegin()->first, "xmas-tree-voxel");
}

// Of the nine entries, one becomes a valid pack and three are reported as invalid; the other five
// are passed over without a report.
TEST(InstalledPacks, FolderEntries) {
  test::TempDir dir;
  auto folder = dir.path() / "custom-screens";
  std::filesystem::create_directories(folder);
  // The name of a built-in pack is taken: this file is neither loaded nor reported, though its
  // content is not JSON, and the built-in "weather" stays.
  test::write_file(folder / "weather.bvscreen", "not even json");
  test::write_file(folder / "mine.bvscreen", package_text("mine"));
  // The content is a valid package, but its id differs from the file name. The error is filed
  // under the file's name, "my-pack", not under "other-pack".
  test::write_file(folder / "my-pack.bvscreen", package_text("other-pack"));
  test::write_file(folder / "broken.bvscreen", "{\"a\":");
  // This and the next three files are skipped in silence: a different extension, the extension in
  // capitals, no name before it, and a name that is not valid UTF-8.
  test::write_file(folder / "notes.txt", package_text("notes"));
  test::write_file(folder / "upper.BVSCREEN", package_text("upper"));
  test::write_file(folder / ".bvscreen", package_text("dot"));
  test::write_file(folder / "bad\xff.bvscreen", package_text("bad"));
  // A directory with the right extension counts as a pack that can't be read, so it shows up as
  // invalid and does not stop the load.
  std::filesystem::create_directories(folder / "dir.bvscreen");

  auto packs = load_screen_packs(dir.path());
  ASSERT_TRUE(packs) << packs.error().message;
  // The 19 built-in packs plus "mine".
  EXPECT_EQ(packs->valid.size(), 20u);
  ASSERT_TRUE(packs->valid.contains("mine"));
  EXPECT_FALSE(packs->valid.at("mine").builtin);
  EXPECT_TRUE(packs->valid.at("weather").builtin);

  ASSERT_EQ(packs->invalid.size(), 3u);
  EXPECT_EQ(packs->invalid.at("my-pack"), std::vector<std::string>{"文件名与 id「other-pack」不一致"});
  ASSERT_EQ(packs->invalid.at("broken").size(), 1u);
  EXPECT_TRUE(packs->invalid.at("broken")[0].starts_with("屏幕包不是有效的 JSON：")) << packs->invalid.at("broken")[0];
  ASSERT_EQ(packs->invalid.at("dir").size(), 1u);
  EXPECT_TRUE(packs->invalid.at("dir")[0].starts_with("无法读取：")) << packs->invalid.at("dir")[0];

  // A pack that failed has no parsed fields to show, so its record uses the id as the name, null
  // as the size and empty values elsewhere. Its keys match those of a valid pack's record, so a
  // client can treat both alike.
  Json record = invalid_pack_record("broken", packs->invalid.at("broken"));
  EXPECT_EQ(json::write(record),
            R"({"id":"broken","name":"broken","author":"","version":"","description":"","tags":[],"size":null,)"
            R"("sources":[],"hosts":[],"builtin":false,"hidden":false,"valid":false,"errors":[)" +
                json::write(Json(packs->invalid.at("broken")[0])) + R"(],"secrets":[]})");
}

// A package of `children` spark nodes of 60 long numbers each: the values
// stand one per line, deeply indented, in the stored file.
Json spark_package(std::string_view id, int children, std::int64_t base = 10'000'000'000'000) {
  Json doc = parse(package_text(id));
  Json kids = Json::array();
  for (int n = 0; n < children; ++n) {
    Json values = Json::array();
    // All values have as many digits as base, because at most 63 * 60 = 3780 is added to it. The
    // length of the text therefore follows from base and the number of children.
    for (int k = 0; k < 60; ++k) values.push_back(base + n * 60 + k);
    Json spark = Json::object();
    spark["type"] = "spark";
    spark["values"] = std::move(values);
    kids.push_back(std::move(spark));
  }
  doc["root"] = Json::object();
  doc["root"]["type"] = "column";
  doc["root"]["children"] = std::move(kids);
  return doc;
}

TEST(InstalledPacks, FileSizeIsMeasuredAsAtImport) {
  test::TempDir dir;
  auto folder = dir.path() / "custom-screens";
  std::filesystem::create_directories(folder);
  // 63 sparks plus the root column make 64 nodes, and 60 values is the most a spark may hold, so
  // the package is as large as the node rules allow. With 14-digit numbers the compact text stays
  // within 65536 bytes, while the indented text goes over.
  const Json fits = spark_package("fits", 63);
  const std::string fits_text = pack_file_text(fits);
  ASSERT_LE(json::write(fits).size(), 65536u);
  ASSERT_GT(fits_text.size(), 65536u);
  // The file on disk is larger than 65536 bytes and must still load, because the limit applies to
  // the compact form and not to the indentation.
  test::write_file(folder / "fits.bvscreen", fits_text);
  // Over the limit even written compactly: refused with that length.
  const Json over = spark_package("over", 63, 100'000'000'000'000'000);
  const std::size_t compact = json::write(over).size();
  ASSERT_GT(compact, 65536u);
  test::write_file(folder / "over.bvscreen", json::write(over));

  auto packs = load_screen_packs(dir.path());
  ASSERT_TRUE(packs) << packs.error().message;
  EXPECT_TRUE(packs->valid.contains("fits"));
  EXPECT_FALSE(packs->invalid.contains("fits"));
  EXPECT_EQ(packs->invalid.at("over"),
            std::vector<std::string>{"屏幕包大小 " + std::to_string(compact) + " 字节，超过上限 64 KB"});
}

TEST(InstalledPacks, FolderThatCannotBeCreated) {
  test::TempDir dir;
  // A plain file already holds the folder's name. That fails the whole load, unlike a bad pack,
  // which just lands in the invalid map.
  test::write_file(dir.path() / "custom-screens", "a file in the way");
  EXPECT_FALSE(load_screen_packs(dir.path()));
}

TEST(InstalledPacks, ListRecord) {
  // Sources a and b share a host on different ports, and d uses a bracketed IPv6 address. The
  // record must list each host once, without its port, with its letter case and brackets kept.
  auto r = validate_screen_package(parse(package_text(
      "hosted",
      R"({"a":{"type":"http","url":"https://API.example.com:8443/a","intervalSecs":60,"headers":{"Accept":"x"}},
                   "b":{"type":"http","url":"https://API.example.com/b","intervalSecs":120},
                   "c":{"type":"clock"},
                   "d":{"type":"http","url":"https://[::1]:443/x","intervalSecs":60}})")));
  ASSERT_TRUE(std::holds_alternative<ScreenPackage>(r));
  ScreenPack pack{std::get<ScreenPackage>(r), false};
  // Besides the live secret for "a", the table holds one for "gone", a source the pack does not
  // declare, and one for "b" under another pack's id. Neither may appear in this pack's record.
  SecretsTable secrets = {{"hosted", {{"a", "Bearer top-secret"}, {"gone", "Bearer old"}}}, {"other", {{"b", "x"}}}};
  // The record names the sources that have a secret but never shows the value, and it leaves out
  // the declared request headers too.
  Json record = list_custom_screens(pack, true, secrets);
  EXPECT_EQ(
      json::write(record),
      R"({"id":"hosted","name":"N","author":"A","version":"1.0.0","description":"","tags":[],)"
      R"("size":{"widthM":0.5,"heightM":0.3},"sources":[{"name":"a","type":"http","url":"https://API.example.com:8443/a","intervalSecs":60},)"
      R"({"name":"b","type":"http","url":"https://API.example.com/b","intervalSecs":120},{"name":"c","type":"clock"},)"
      R"({"name":"d","type":"http","url":"https://[::1]:443/x","intervalSecs":60}],"hosts":["API.example.com","[::1]"],)"
      R"("builtin":false,"hidden":true,"valid":true,"errors":[],"secrets":["a"]})");
  EXPECT_EQ(json::write(record).find("top-secret"), std::string::npos);
}

TEST(InstalledPacks, StripAuthorization) {
  Json doc = parse(R"({"sources":{
      "a":{"type":"http","headers":{"Accept":"x","authorization":"s1"}},
      "b":{"type":"http","headers":{"Authorization":"s2"}},
      "c":{"type":"http","headers":{}},
      "d":{"type":"clock"}}})");
  // The result tells whether anything was removed. Header names match in any letter case, and a
  // headers object that is empty afterwards goes as well, as in b and c.
  EXPECT_TRUE(strip_authorization_headers(doc));
  EXPECT_EQ(
      json::write(doc),
      R"({"sources":{"a":{"type":"http","headers":{"Accept":"x"}},"b":{"type":"http"},"c":{"type":"http"},"d":{"type":"clock"}}})");
  // A second pass finds nothing left to remove and so returns false.
  EXPECT_FALSE(strip_authorization_headers(doc));
  Json none = parse(R"({"id":"x"})");
  EXPECT_FALSE(strip_authorization_headers(none));
  EXPECT_EQ(json::write(none), R"({"id":"x"})");
  // A document that is not an object, or has no sources, is left alone and gives false, so the
  // function can run before validation.
  Json array = parse("[1]");
  EXPECT_FALSE(strip_authorization_headers(array));
}

TEST(InstalledPacks, FileText) {
  // Stored files use two spaces of indentation and end with a newline.
  EXPECT_EQ(pack_file_text(parse(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}\n");
  EXPECT_EQ(pack_file_path("/d/custom-screens", "my-pack"),
            std::filesystem::path("/d/custom-screens/my-pack.bvscreen"));
}

}  // namespace
