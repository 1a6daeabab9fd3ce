/*
 * Exercises load_state() on a real directory: creating the first state, repairing a current file,
 * migrating an older one and refusing what it cannot read. Most tests build a JSON text, pass it
 * through load_text() and look at three things: the resulting state, whether the file was
 * replaced, and what it holds afterwards. A ManualClock stands at one fixed time, so timestamps in
 * the defaults can be predicted. The thread through all cases is that repairs are saved, while a
 * failed load leaves the file alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "json/write.hpp"
#include "storage/first_run.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;
using json::Json;

namespace {

constexpr std::int64_t kNow = 1'767'225'570'000;

// A current-form file built from the first-run state, changed by `edit`.
std::string current_file(const std::function<void(Json&)>& edit) {
  ManualClock clock(kNow);
  // Going through the real writer keeps the starting text in step with the current form, so a case
  // differs from a valid file only by its own edit.
  Json v = json::parse(*write_persistent_state_json(first_run_state(clock)), json::DupKeys::Collapse).value;
  edit(v);
  return json::write(v, json::Style::Pretty) + "\n";
}

// The keys set here are enough for a screen to load; optional ones such as widgets and
// deckPageIndex are left out. Callers choose yaw and pitch to put it inside or outside the centre
// zone.
Json screen(double yaw, double pitch, const char* kind = "note") {
  Json s = Json::object();
  s["id"] = "s";
  s["slot"] = "free";
  s["kind"] = kind;
  s["yawDeg"] = yaw;
  s["pitchDeg"] = pitch;
  s["distanceM"] = 2.0;
  s["widthM"] = 0.8;
  s["heightM"] = 0.4;
  return s;
}

struct Loaded {
  Result<std::shared_ptr<StateStore>> store;
  // True when the load saved the state again.
  bool rewritten;
  std::string after;
};

Loaded load_text(const TempDir& dir, const std::string& text) {
  auto path = dir / "state.json";
  test::write_file(path, text);
  // A marker mode shows whether the file was replaced.
  ::chmod(path.c_str(), 0640);
  ManualClock clock(kNow);
  auto store = load_state(dir.path(), clock);
  // A saved state file has mode 0600, as the first-run test confirms, so finding 0600 in place of
  // the 0640 set above means that the file was written anew. This notices a save even if the
  // contents came out the same.
  return {store, test::mode_of(path) == 0600u, test::read_file(path)};
}

TEST(LoadState, FirstRunCreatesThePrivateDataDirectoryAndTheDefaultState) {
  TempDir dir;
  ManualClock clock(kNow);
  // The parent folder is missing as well, so more than one level has to be created.
  auto data = dir.path() / "nested" / ".brimvale";
  auto store = load_state(data, clock);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(test::mode_of(data), 0700u);
  EXPECT_EQ(test::mode_of(data / "state.json"), 0600u);
  PersistentState s = (*store)->snapshot_state();
  ASSERT_EQ(s.todos.size(), 4u);
  EXPECT_EQ(s.todos[0].id, "todo-1");
  EXPECT_EQ(s.todos[3].id, "todo-4");
  EXPECT_EQ(s.todos[3].tag, "周会");
  ASSERT_EQ(s.deck.pages.size(), 2u);
  EXPECT_EQ(s.deck.pages[1].id, "page-efficiency");
  EXPECT_EQ(s.deck.pages[0].slots[2].target, "Google Chrome");
  EXPECT_EQ(s.deck.pages[0].slots[2].matchApp, std::optional<std::string>("Google Chrome"));
  EXPECT_EQ(s.deck.pages[1].slots[7].id, "slot-15");
  // The index counts within the page: slot-15 sits at index 7 of the second page.
  EXPECT_EQ(s.deck.pages[1].slots[7].index, 7u);
  EXPECT_EQ(s.deck.pages[1].slots[1].iconSource, DeckIconSource::preset);
  EXPECT_FALSE(s.deck.pages[1].slots[1].matchApp);
  EXPECT_EQ(s.deck.pages[1].slots[0].target.rfind("https://", 0), 0u);
  EXPECT_TRUE(s.devices.empty());
  EXPECT_EQ(s.screens.size(), 4u);
  EXPECT_EQ(s.pomodoro.updatedAt, kNow);

  // Loading again reads the same state and leaves the file alone.
  const std::string before = test::read_file(data / "state.json");
  auto again = load_state(data, clock);
  ASSERT_TRUE(again);
  // Nothing may be repaired on a second load, which shows that the default state already meets the
  // rules the loader enforces.
  EXPECT_EQ((*again)->snapshot_state(), s);
  EXPECT_EQ(test::read_file(data / "state.json"), before);
}

TEST(LoadState, CurrentFormRepairs) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    // States whether the repair must also reach the disk, not just the state in memory.
    bool rewritten;
    std::function<void(const PersistentState&)> check;
  };
  // The first case is the control: an unchanged file must not be saved again. Values that refer to
  // something missing are pulled back to what exists: the default deck has two pages, so page 5
  // becomes index 1, and a deck screen without a page gets index 0. A limit out of range, such as
  // a yaw of 200, returns to its default of 60. A screen placed at yaw 0 and pitch 0 is moved down
  // to pitch -16.
  const Case cases[] = {
      {"untouched file", [](Json&) {}, false, [](const PersistentState&) {}},
      {"layout lacks fovPitchMaxDeg", [](Json& v) { v["layout"].erase("fovPitchMaxDeg"); }, true,
       [](const PersistentState& s) { EXPECT_EQ(s.layout.fovPitchMaxDeg, 30.0); }},
      {"layout given as an array",
       [](Json& v) {
         // A layout of the wrong JSON type does not fail the load; the state ends up with the
         // default layout.
         v["layout"] = Json::array({60.0, 30.0});
       },
       true, [](const PersistentState& s) { EXPECT_EQ(s.layout, LayoutConfig{}); }},
      {"fovYawMaxDeg 200", [](Json& v) { v["layout"]["fovYawMaxDeg"] = 200; }, true,
       [](const PersistentState& s) { EXPECT_EQ(s.layout.fovYawMaxDeg, 60.0); }},
      {"narrow pitch with a screen in the zone",
       [](Json& v) {
         // With a screen at yaw 0 and pitch 0 the limit of 20 does not last and returns to 30. The
         // next case has no such screen and keeps its 20.
         v["layout"]["fovPitchMaxDeg"] = 20;
         v["screens"].push_back(screen(0, 0));
       },
       true, [](const PersistentState& s) { EXPECT_EQ(s.layout.fovPitchMaxDeg, 30.0); }},
      {"narrow pitch with the zone free", [](Json& v) { v["layout"]["fovPitchMaxDeg"] = 20.0; }, true,
       // The default deck screen at pitch -16 is pulled into the narrower reach, hence the save.
       [](const PersistentState& s) { EXPECT_EQ(s.layout.fovPitchMaxDeg, 20.0); }},
      {"30 screens",
       [](Json& v) {
         // The four default screens and these 26 make 30, and the load cuts the list to 24.
         for (int k = 0; k < 26; ++k) v["screens"].push_back(screen(-40, -20));
       },
       true, [](const PersistentState& s) { EXPECT_EQ(s.screens.size(), 24u); }},
      {"deck page beyond the deck", [](Json& v) { v["screens"][2]["deckPageIndex"] = 5; }, true,
       [](const PersistentState& s) { EXPECT_EQ(s.screens[2].deckPageIndex, std::optional<std::uint64_t>(1)); }},
      {"deck screen without a page", [](Json& v) { v["screens"][2]["deckPageIndex"] = nullptr; }, true,
       [](const PersistentState& s) { EXPECT_EQ(s.screens[2].deckPageIndex, std::optional<std::uint64_t>(0)); }},
      {"screen slot missing", [](Json& v) { v["screens"][0].erase("slot"); }, true,
       [](const PersistentState& s) { EXPECT_EQ(s.screens[0].slot, ScreenSlot::free); }},
      {"status screen without widgets", [](Json& v) { v["screens"][3]["widgets"] = nullptr; }, true,
       [](const PersistentState& s) { EXPECT_EQ(s.screens[3].widgets->size(), 4u); }},
      {"screen in the zone", [](Json& v) { v["screens"].push_back(screen(0, 0)); }, true,
       [](const PersistentState& s) { EXPECT_EQ(s.screens[4].pitchDeg, -16.0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Loaded l = load_text(dir, current_file(c.edit));
    ASSERT_TRUE(l.store) << l.store.error().chain();
    EXPECT_EQ(l.rewritten, c.rewritten);
    PersistentState s = (*l.store)->snapshot_state();
    c.check(s);
    if (c.rewritten) {
      json::ParseResult p = json::parse(l.after, json::DupKeys::Collapse);
      // Reading the saved text back must give the same state as in memory; otherwise the next
      // start would differ from this one.
      EXPECT_EQ(read_persistent_state(p.value, kNow).value(), s);
      EXPECT_TRUE(p.value["layout"].contains("fovPitchMaxDeg"));
    }
  }
}

TEST(LoadState, OlderFormIsMigrated) {
  const std::string deck = R"({"activePageIndex":0,"pages":[{"id":"p","name":"n","rows":1,"cols":1,"slots":[]}]})";
  const std::string todos =
      R"([{"id":"a","title":"t","done":true,"priority":"p3","tag":"","note":"","source":"local","updatedAt":1}])";
  const std::string devices = R"([{"pairId":"p","deviceToken":"tok","deviceName":"G"}])";
  {
    TempDir dir;
    // There is no layout and no screens key, so the layout takes its defaults and the screens are
    // created during migration.
    Loaded l = load_text(dir, R"({"todos":)" + todos + R"(,"deck":)" + deck + R"(,"devices":)" + devices + "}");
    ASSERT_TRUE(l.store) << l.store.error().chain();
    EXPECT_TRUE(l.rewritten);
    PersistentState s = (*l.store)->snapshot_state();
    EXPECT_EQ(s.todos[0].id, "a");
    EXPECT_EQ(s.devices[0].deviceToken, "tok");
    EXPECT_EQ(s.layout, LayoutConfig{});
    ASSERT_EQ(s.screens.size(), 4u);
    EXPECT_EQ(s.screens[2].deckPageIndex, std::optional<std::uint64_t>(0));
    EXPECT_NE(l.after.find("\"screens\""), std::string::npos);
  }
  {
    TempDir dir;
    Loaded l = load_text(
        dir, "[" + todos + "," + deck +
                 R"(,{"centerClearHalfYawDeg":-200,"topRailEnabled":false,"dwellMs":900,"recenterMode":"full"},)" +
                 devices + "]");
    ASSERT_TRUE(l.store) << l.store.error().chain();
    PersistentState s = (*l.store)->snapshot_state();
    // The given -200 comes out as 170: the sign is dropped and the size is held to the upper
    // limit.
    EXPECT_EQ(s.layout.centerClearHalfYawDeg, 170.0);
    EXPECT_EQ(s.layout.dwellMs, 900u);
    EXPECT_EQ(s.layout.recenterMode, RecenterMode::full);
    // One screen fewer than with the default layout above; this layout turns the top rail off.
    EXPECT_EQ(s.screens.size(), 3u);
  }
  {
    // A current file without `screens` counts as the older form: the board survives.
    TempDir dir;
    Loaded l = load_text(dir, current_file([](Json& v) {
                           v.erase("screens");
                           // This value does not survive: migration does not carry stockCodes
                           // over, so the single entry gives way to the four default codes.
                           v["stockCodes"] = Json::array({"x"});
                         }));
    ASSERT_TRUE(l.store);
    PersistentState s = (*l.store)->snapshot_state();
    EXPECT_EQ(s.todos.size(), 4u);
    EXPECT_EQ(s.stockCodes.size(), 4u);
    EXPECT_EQ(s.screens.size(), 4u);
  }
}

TEST(LoadState, UnreadableFilesFailWithTheirCauseAndStayAsTheyWere) {
  struct Case {
    std::string text;
    std::string error;  // after the path
  };
  // The percent sign marks where the file's path goes. Whether a screens key is present selects
  // the form, and with it the first words of the message: the first prefix says the file cannot be
  // read, the second that it cannot be migrated. Screens are checked before the other fields, so a
  // screen without kind is reported although deck is missing too. A syntax error is reported
  // before any form is chosen.
  const Case cases[] = {
      {"{\"todos\": [", "无法读取 %: EOF while parsing a list at line 1 column 12"},
      {"{} x", "无法读取 %: trailing characters at line 1 column 4"},
      {R"({"screens":[],"todos":[]})", "无法读取 %: missing field `deck`"},
      {R"({"screens":[],"todos":[],"deck":[0,"",[]]})", "无法读取 %: missing field `layout`"},
      {R"({"screens":[{"id":"s"}],"todos":[]})", "无法读取 %: missing field `kind`"},
      {"null", "无法迁移 %: invalid type: null, expected struct LegacyState"},
      {"42", "无法迁移 %: invalid type: integer `42`, expected struct LegacyState"},
      {R"({"todos":[]})", "无法迁移 %: missing field `deck`"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Loaded l = load_text(dir, c.text);
    ASSERT_FALSE(l.store) << c.text;
    std::string expected = c.error;
    expected.replace(expected.find('%'), 1, (dir / "state.json").string());
    EXPECT_EQ(l.store.error().chain(), expected);
    // The text must be byte for byte the same, so that a file the program cannot read is still
    // there for the user to repair.
    EXPECT_EQ(l.after, c.text);
    EXPECT_FALSE(l.rewritten);
  }
  TempDir dir;
  // A directory where the file belongs must give the system's error; taking it for a missing file
  // would start a first run.
  std::filesystem::create_directory(dir / "state.json");
  ManualClock clock(kNow);
  EXPECT_EQ(load_state(dir.path(), clock).error().message, "Is a directory");
  test::write_file(dir / "file", "");
  // Here the data directory itself is an ordinary file, so the load fails with the system's
  // message for that case.
  EXPECT_EQ(load_state(dir / "file", clock).error().message, "Not a directory");
}

}  // namespace
