/*
 * Pins the text form of the saved state: what each record reader accepts, the exact message it
 * gives otherwise, and the exact text the writers produce. Small helpers parse a literal, run one
 * reader with a fixed clock and hand back the message or the record, so several tests are tables
 * of text and expected message. Other tests use the whole-state functions, compare the defaults
 * with a golden file and send a filled state through write, read and write again. Messages and key
 * order are compared literally, so rewording an error or reordering a field shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "json/write.hpp"
#include "storage/defaults.hpp"
#include "storage/first_run.hpp"
#include "storage/records.hpp"
#include "storage/screen_geometry.hpp"

using namespace bv;
using json::Json;

namespace {

// The readers fill missing time fields from this fixed clock, so tests can expect exact values,
// such as cd.updatedAt equal to kNow.
constexpr std::int64_t kNow = 1'767'225'570'123;

// Repeated keys collapse to the last one, which several cases use to override a field. The check
// is not fatal: after a syntax error the test goes on with whatever value the parser left.
Json parse_state_text(std::string_view text) {
  json::ParseResult p = json::parse(text, json::DupKeys::Collapse);
  EXPECT_TRUE(p.ok()) << text;
  return p.value;
}

// Reads text as a state-file value of record R: the message on failure, "" on
// success.
template <class R>
std::string read_error(std::string_view text, R* out = nullptr) {
  R r{};
  // A reader returns false and leaves the reason in its context, so a fresh context per call keeps
  // one case's message out of the next.
  json::ReadCtx c(kNow);
  if (!read_json(parse_state_text(text), r, c)) return c.error().message;
  if (out) *out = r;
  return "";
}

// A failed read is reported here, and the caller then gets a value-initialised R, so later
// expectations in the same test may fail as a consequence.
template <class R>
R read_ok(std::string_view text) {
  R r{};
  std::string e = read_error<R>(text, &r);
  EXPECT_EQ(e, "") << text;
  return r;
}

// Comparing this text also fixes key order, number form and whether an absent value is left out or
// written as null.
template <class R>
std::string write_compact(const R& r) {
  json::WriteCtx w;
  return json::write(write_json(r, w));
}

const char* kTodo = R"("id":"t","title":"x","done":false,"priority":"p1","tag":"","note":"","source":"local")";
const char* kSlot = R"("id":"s","index":0,"label":"L","icon":"i","actionType":"open_app","target":"T")";
const char* kScreen = R"("id":"s","kind":"todo","yawDeg":1,"pitchDeg":2,"distanceM":2,"widthM":1,"heightM":0.5)";

TEST(StateRecords, ReaderMessagesForBadInput) {
  struct Case {
    std::string text;
    std::string message;
  };
  auto todo = [](const std::string& extra) { return std::string("{") + kTodo + "," + extra + "}"; };
  // An extra may repeat a key that kSlot already has. The later one wins, so "index":-1 replaces
  // index 0; with the first one kept, that case would read without error.
  auto slot = [](const std::string& extra) { return std::string("{") + kSlot + "," + extra + "}"; };
  // An empty message means the read must succeed. Key names are case-sensitive, so Title is
  // skipped as unknown and title counts as missing. An integer field refuses a floating-point
  // form, even the whole 1.7e12, as a type error, while 9223372036854775808, one above the i64
  // maximum, is a value error.
  const Case todo_cases[] = {
      {todo(R"("updatedAt":1)"), ""},
      {std::string("{") + kTodo + "}", "missing field `updatedAt`"},
      {R"({"id":"t","Title":"x","done":false,"priority":"p1","tag":"","note":"","source":"local","updatedAt":1})",
       "missing field `title`"},
      {R"({"id":"t","title":"x","done":false,"priority":"P1","tag":"","note":"","source":"local","updatedAt":1})",
       "unknown variant `P1`, expected one of `p1`, `p2`, `p3`"},
      {R"({"id":"t","title":"x","done":0,"priority":"p1","tag":"","note":"","source":"local","updatedAt":1})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"id":"t","title":null,"done":false,"priority":"p1","tag":"","note":"","source":"local","updatedAt":1})",
       "invalid type: null, expected a string"},
      {todo(R"("updatedAt":1.7e12)"), "invalid type: floating point `1700000000000.0`, expected i64"},
      {todo(R"("updatedAt":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
      {todo(R"("updatedAt":"5")"), "invalid type: string \"5\", expected i64"},
      {R"(["t","x",false])", "invalid length 3, expected struct TodoItem with 8 elements"},
      {R"(["t","x",false,"p1","","","local",1,9])", "invalid length 9, expected fewer elements in array"},
      {R"("todo")", "invalid type: string \"todo\", expected struct TodoItem"},
  };
  for (const auto& c : todo_cases) EXPECT_EQ(read_error<TodoItem>(c.text), c.message) << c.text;

  // An enum may be a plain string or an object whose single key is the variant and whose value is
  // null. With P9 and 1 both wrong, the variant is what gets reported.
  const Case priority_cases[] = {
      {R"({"p2":null})", ""},
      {R"({"p2":1})", "invalid type: integer `1`, expected unit"},
      {R"({"P9":1})", "unknown variant `P9`, expected one of `p1`, `p2`, `p3`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"p1":null,"p2":null})", "invalid value: map, expected map with a single key"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["p1"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : priority_cases) {
    std::string text = std::string("{") + kTodo + ",\"updatedAt\":1}";
    // Swaps the quoted p1, four characters with its quotes, for the case's text. kTodo holds it
    // once, so nothing but the priority changes.
    text.replace(text.find("\"p1\""), 4, c.text);
    EXPECT_EQ(read_error<TodoItem>(text), c.message) << c.text;
  }

  // The array form is stricter than the object form here: an object may omit matchApp, but an
  // array must hold it as its eighth element.
  const Case deck_cases[] = {
      {slot(R"("index":-1)"), "invalid value: integer `-1`, expected usize"},
      {slot(R"("iconSource":"icon")"), "unknown variant `icon`, expected `app` or `preset`"},
      {slot(R"("actionType":"app")"),
       "unknown variant `app`, expected one of `open_app`, `open_url`, `shell`, `codex_macro`, `hotkey`"},
      {slot(R"("matchApp":5)"), "invalid type: integer `5`, expected a string"},
      {R"(["s",0,"L","i","app","open_app","T"])", "invalid length 7, expected struct DeckSlot with 8 elements"},
  };
  for (const auto& c : deck_cases) EXPECT_EQ(read_error<DeckSlot>(c.text), c.message) << c.text;

  // The number is the position of the first required element that is missing, not the array's
  // length. [0] holds one element; iconVersion at position 1 may be absent, pages at position 2
  // may not, hence 2.
  EXPECT_EQ(read_error<DeckState>("[0]"), "invalid length 2, expected struct DeckState with 3 elements");
  EXPECT_EQ(
      read_error<DeckState>(R"({"activePageIndex":0,"pages":[{"id":"p","name":"n","rows":4.0,"cols":1,"slots":[]}]})"),
      "invalid type: floating point `4.0`, expected usize");
  EXPECT_EQ(read_error<PairedDevice>(R"({"pairId":"p","deviceToken":"t","deviceName":"n","relay":"r"})"),
            "invalid type: string \"r\", expected struct RelayBinding");
  EXPECT_EQ(read_error<RelayBinding>(R"({"url":"u","roomId":"r","key":"k"})"), "missing field `token`");
}

TEST(StateRecords, DeckAndDeviceOptionalsAreLeftOutWhenAbsent) {
  // The page index is the largest 64-bit unsigned value, so a detour through a signed or floating
  // type would show. The three slots omit matchApp, give null and give an empty string: the first
  // two read as absent, the third as present but empty.
  DeckState deck = read_ok<DeckState>(
      std::string(
          R"({"activePageIndex":18446744073709551615,"pages":[{"id":"p","name":"n","rows":2,"cols":4,"slots":[{)") +
      kSlot + R"(},{)" + kSlot + R"(,"matchApp":null},{)" + kSlot + R"(,"matchApp":""}]}]})");
  EXPECT_EQ(deck.activePageIndex, 18446744073709551615ull);
  EXPECT_EQ(deck.iconVersion, "");
  const auto& slots = deck.pages[0].slots;
  EXPECT_EQ(slots[0].iconSource, DeckIconSource::app);
  EXPECT_FALSE(slots[0].matchApp);
  EXPECT_FALSE(slots[1].matchApp);
  EXPECT_EQ(slots[2].matchApp, std::optional<std::string>(""));
  // An omitted iconSource reads as app and is then written out, while an absent matchApp leaves no
  // key at all.
  EXPECT_EQ(write_compact(slots[0]),
            R"({"id":"s","index":0,"label":"L","icon":"i","iconSource":"app","actionType":"open_app","target":"T"})");
  EXPECT_EQ(read_ok<DeckState>(R"([0,"",[]])"), read_ok<DeckState>(R"({"activePageIndex":0,"pages":[]})"));

  // A null relay reads as absent and is written as no key, unlike Screen, whose absent fields are
  // written as null.
  PairedDevice plain = read_ok<PairedDevice>(R"({"pairId":"p","deviceToken":"t","deviceName":"n","relay":null})");
  EXPECT_FALSE(plain.relay);
  EXPECT_EQ(write_compact(plain), R"({"pairId":"p","deviceToken":"t","deviceName":"n"})");
  PairedDevice relayed = read_ok<PairedDevice>(R"(["p","t","n",["wss://r","room","tok"]])");
  EXPECT_EQ(
      write_compact(relayed),
      R"({"pairId":"p","deviceToken":"t","deviceName":"n","relay":{"url":"wss://r","roomId":"room","token":"tok"}})");
  // Unlike matchApp in a slot, a trailing relay may be missing from the array form.
  EXPECT_EQ(read_ok<PairedDevice>(R"(["p","t","n"])").relay, std::nullopt);
}

TEST(StateRecords, TopLevelMissingKeysAndDefaults) {
  const std::string base = R"("layout":{},"screens":[],"devices":[])";
  EXPECT_EQ(read_persistent_state(parse_state_text("{" + base + "}"), kNow).error().message, "missing field `todos`");
  EXPECT_EQ(read_persistent_state(parse_state_text(R"({"todos":[],"layout":{},"screens":[]})"), kNow).error().message,
            "missing field `deck`");
  EXPECT_EQ(read_persistent_state(parse_state_text(R"({"todos":null})"), kNow).error().message,
            "invalid type: null, expected a sequence");
  // With these required keys alone the read succeeds. hiddenCustom may be absent and then reads as
  // empty, but null in its place is an error.
  const std::string minimal = R"({"todos":[],"deck":{"activePageIndex":0,"pages":[]},)" + base;
  EXPECT_EQ(read_persistent_state(parse_state_text(minimal + R"(,"hiddenCustom":null})"), kNow).error().message,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_persistent_state(parse_state_text(minimal + R"(,"stockCodes":[1]})"), kNow).error().message,
            "invalid type: integer `1`, expected a string");
  // Records inside the state accept an array form; the state itself does not.
  EXPECT_EQ(read_persistent_state(parse_state_text("[]"), kNow).error().message,
            "invalid type: sequence, expected struct PersistentState");

  // An unknown key is skipped rather than refused, and is lost on the next write, as the search
  // for it below confirms.
  auto state = read_persistent_state(parse_state_text(minimal + R"(,"future":{"x":1}})"), kNow);
  ASSERT_TRUE(state.ok()) << state.error().message;
  EXPECT_TRUE(state->hiddenCustom.empty());
  EXPECT_EQ(state->stockCodes, default_stock_codes());
  EXPECT_EQ(state->weatherCity, default_weather_city());
  EXPECT_EQ(state->pomodoro, default_pomodoro_state(kNow));
  EXPECT_EQ(state->countdown, default_countdown_config(kNow));
  EXPECT_EQ(state->overhead, default_overhead_config());
  auto text = write_persistent_state_json(*state);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("future"), std::string::npos);
  Json written = parse_state_text(*text);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"todos", "deck", "layout", "screens", "devices", "hiddenCustom",
                                            "weatherCity", "stockCodes", "pomodoro", "countdown", "retroClock",
                                            "newsConfig", "weatherDisplay", "worldTime", "overhead"}));
  // Read back with a later clock, the state still matches, because the written text holds the
  // time-based values and no default is taken from the new clock.
  EXPECT_EQ(read_persistent_state(written, kNow + 1).value(), *state);
}

TEST(StateRecords, LayoutAndScreens) {
  EXPECT_EQ(read_ok<LayoutConfig>("{}"), LayoutConfig{});
  EXPECT_EQ(read_ok<LayoutConfig>("[]"), LayoutConfig{});
  EXPECT_EQ(read_ok<LayoutConfig>(R"({"fovYawMaxDeg":70,"unknown":1,"fovYawMaxDeg":80})").fovYawMaxDeg, 80.0);
  EXPECT_EQ(read_ok<LayoutConfig>("[61, 31]").fovPitchMaxDeg, 31.0);
  EXPECT_EQ(read_ok<LayoutConfig>(R"({"snapDeg":3})").snapDeg, 3);
  EXPECT_EQ(read_ok<LayoutConfig>(R"({"recenterMode":{"full":null}})").recenterMode, RecenterMode::full);
  struct Case {
    const char* text;
    const char* message;
  };
  // A wrong kind of number is a type error (4.0 for u8), the right kind out of range a value error
  // (300 for u8). The record has eleven fields, so a twelfth array element is one too many.
  const Case layout_cases[] = {
      {R"({"snapDeg":4.0})", "invalid type: floating point `4.0`, expected u8"},
      {R"({"snapDeg":300})", "invalid value: integer `300`, expected u8"},
      {R"({"dwellMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"recenterMode":"desktop"})", "unknown variant `desktop`, expected `gravity` or `full`"},
      {R"({"headGain":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"headGain":null})", "invalid type: null, expected f64"},
      {R"([1,2,3,4,5,6,7,false,850,"gravity",false,0])", "invalid length 12, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct LayoutConfig"},
  };
  for (const auto& c : layout_cases) EXPECT_EQ(read_error<LayoutConfig>(c.text), c.message) << c.text;
  // Floats keep a decimal part even when whole, as in 60.0, while integers are printed bare. That
  // matters for snapDeg, whose reader refuses 4.0.
  LayoutConfig l;
  l.fovYawMaxDeg = 60;
  EXPECT_EQ(write_compact(l),
            R"({"fovYawMaxDeg":60.0,"fovPitchMaxDeg":30.0,"centerClearHalfYawDeg":20.0,"centerClearPitchMinDeg":-10.0,)"
            R"("centerClearPitchMaxDeg":12.0,"headGain":1.0,"snapDeg":4,"dwellEnabled":false,"dwellMs":850,)"
            R"("recenterMode":"gravity","centerClearBlank":false})");

  // A null slot reads as free, and an empty widget list stays present rather than turning absent.
  // On writing, absent fields become null and the unknown key is gone.
  Screen s = read_ok<Screen>(std::string("{") + kScreen + R"(,"slot":null,"widgets":[],"extra":true})");
  EXPECT_EQ(s.slot, ScreenSlot::free);
  EXPECT_EQ(s.widgets, std::optional<std::vector<ScreenWidget>>(std::vector<ScreenWidget>{}));
  EXPECT_EQ(write_compact(s),
            R"({"id":"s","slot":"free","kind":"todo","title":null,"yawDeg":1.0,"pitchDeg":2.0,"distanceM":2.0,)"
            R"("widthM":1.0,"heightM":0.5,"deckPageIndex":null,"noteText":null,"customId":null,"widgets":[]})");
  // Nine elements reach up to heightM, the last required field, and the four optional ones after
  // it may be missing. Eight, as in the table below, stop short of it and fail.
  Screen arr = read_ok<Screen>(R"(["s","top_left","deck",null,1,2,2,1,0.5])");
  EXPECT_EQ(arr.slot, ScreenSlot::top_left);
  EXPECT_FALSE(arr.deckPageIndex);
  // Null is taken for slot but not for kind. When several required fields are missing, the first
  // in record order is named, here yawDeg.
  const Case screen_cases[] = {
      {R"({"id":"s","yawDeg":1,"pitchDeg":2,"distanceM":2,"widthM":1,"heightM":0.5})", "missing field `kind`"},
      {R"({"id":"s","kind":null,"yawDeg":1,"pitchDeg":2,"distanceM":2,"widthM":1,"heightM":0.5})",
       "invalid type: null, expected string or map"},
      {R"({"id":"s","kind":"todo","distanceM":2})", "missing field `yawDeg`"},
      {R"(["s","free","deck",null,1,2,2,1])", "invalid length 8, expected struct Screen with 13 elements"},
      {R"({"id":"s","kind":"status","yawDeg":1,"pitchDeg":2,"distanceM":2,"widthM":1,"heightM":0.5,"widgets":["gpu"]})",
       "unknown variant `gpu`, expected one of `cpu`, `mem`, `battery`, `net`"},
      {R"({"id":"s","kind":"status","yawDeg":1,"pitchDeg":2,"distanceM":2,"widthM":1,"heightM":0.5,"widgets":"cpu"})",
       "invalid type: string \"cpu\", expected a sequence"},
      {R"({"id":"s","kind":"deck","yawDeg":1,"pitchDeg":2,"distanceM":2,"widthM":1,"heightM":0.5,"deckPageIndex":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
  };
  for (const auto& c : screen_cases) EXPECT_EQ(read_error<Screen>(c.text), c.message) << c.text;
}

TEST(StateRecords, TimerAndClockRecordsUseOneDefaultPerRead) {
  PomodoroState p = read_ok<PomodoroState>("{}");
  EXPECT_EQ(p, default_pomodoro_state(kNow));
  EXPECT_EQ(read_ok<PomodoroState>("[]"), default_pomodoro_state(kNow));
  EXPECT_EQ(read_ok<PomodoroState>(R"({"phase":{"short_break":null},"endsAtMs":null})").phase,
            PomodoroPhase::short_break);
  struct Case {
    const char* text;
    const char* message;
  };
  // The read above accepts null for endsAtMs, but label refuses it. 4294967296 is one above the
  // u32 maximum and so a value error.
  const Case pomodoro_cases[] = {
      {R"({"label":null})", "invalid type: null, expected a string"},
      {R"({"focusMins":25.0})", "invalid type: floating point `25.0`, expected u32"},
      {R"({"focusMins":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"focusMins":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"phase":"Focus"})", "unknown variant `Focus`, expected one of `focus`, `short_break`, `long_break`"},
      {R"({"status":"done"})", "unknown variant `done`, expected one of `idle`, `running`, `paused`"},
      {R"("x")", "invalid type: string \"x\", expected struct PomodoroState"},
  };
  for (const auto& c : pomodoro_cases) EXPECT_EQ(read_error<PomodoroState>(c.text), c.message) << c.text;

  // An item needs just id and title. The missing activeId comes from the default config although
  // items now holds only a: it is filled on its own, without matching it against the list.
  CountdownConfig cd = read_ok<CountdownConfig>(R"({"items":[["a","A"]]})");
  EXPECT_EQ(cd.activeId, "cd-newyear");
  EXPECT_EQ(cd.updatedAt, kNow);
  ASSERT_EQ(cd.items.size(), 1u);
  EXPECT_EQ(cd.items[0].mode, CountdownMode::target);
  EXPECT_EQ(cd.items[0].status, CountdownStatus::idle);
  EXPECT_EQ(cd.items[0].durationSecs, 0u);
  EXPECT_FALSE(cd.items[0].targetAtMs);
  EXPECT_EQ(read_ok<CountdownConfig>(R"({"activeId":"x"})").items, default_countdown_config(kNow).items);
  EXPECT_EQ(read_error<CountdownConfig>(R"({"items":[{"id":"a"}]})"), "missing field `title`");
  EXPECT_EQ(read_error<CountdownConfig>(R"({"items":[["a"]]})"),
            "invalid length 1, expected struct CountdownItem with 8 elements");
  EXPECT_EQ(read_error<CountdownConfig>(R"({"items":[{"id":"a","title":"t","mode":"clock"}]})"),
            "unknown variant `clock`, expected `target` or `timer`");
  EXPECT_EQ(read_error<CountdownConfig>(R"({"items":[{"id":"a","title":"t","status":"over"}]})"),
            "unknown variant `over`, expected one of `idle`, `running`, `paused`, `done`");
  // updatedAt belongs to the config, not to an item, so it is dropped here as an unknown key.
  CountdownItem item = read_ok<CountdownItem>(R"({"id":"a","title":"t","updatedAt":5})");
  EXPECT_EQ(write_compact(item),
            R"({"id":"a","title":"t","mode":"target","targetAtMs":null,"durationSecs":0,"remainingSecs":0,)"
            R"("endsAtMs":null,"status":"idle"})");

  RetroClockConfig rc = read_ok<RetroClockConfig>(R"({"style":"flip"})");
  EXPECT_EQ(rc.style, "flip");
  EXPECT_TRUE(rc.showSeconds);
  EXPECT_TRUE(rc.hour24);
  EXPECT_EQ(rc.motion, "sweep");

  // A present empty list counts as given and is not replaced by the default cities.
  WorldTimeConfig wt = read_ok<WorldTimeConfig>(R"({"cities":[]})");
  EXPECT_TRUE(wt.cities.empty());
  EXPECT_EQ(wt.style, "cards");
  EXPECT_EQ(write_compact(wt), R"({"cities":[],"style":"cards","hour24":true,"showSeconds":false})");
  // The %s is merely a marker that city_with replaces as text, so an offset can be raw JSON, in
  // range or, like 2147483648 (one above the i32 maximum), out of it.
  const char* city = R"({"id":"x","name":"X","code":"XXX","timezone":"Etc/UTC","stdOffsetMins":%s,"lonDeg":1})";
  auto city_with = [&](const char* offset) {
    std::string t = city;
    t.replace(t.find("%s"), 2, offset);
    return "{\"cities\":[" + t + "]}";
  };
  EXPECT_EQ(read_error<WorldTimeConfig>(city_with("2147483648")), "invalid value: integer `2147483648`, expected i32");
  WorldTimeConfig one = read_ok<WorldTimeConfig>(city_with("-300"));
  EXPECT_FALSE(one.cities[0].dstRule);
  EXPECT_NE(write_compact(one).find(R"("dstRule":null)"), std::string::npos);
  // The word mars draws no complaint, since dstRule is read as free text; the failure reported is
  // the null lonDeg.
  EXPECT_EQ(
      read_error<WorldTimeConfig>(
          R"({"cities":[{"id":"x","name":"X","code":"XXX","timezone":"Etc/UTC","stdOffsetMins":0,"dstRule":"mars","lonDeg":null}]})"),
      "invalid type: null, expected f64");
}

TEST(StateRecords, WeatherNewsAndOverheadRecords) {
  EXPECT_EQ(read_error<City>(R"({"name":"X","latitude":1,"longitude":2})"), "missing field `timezone`");
  City c = read_ok<City>(R"({"name":"X","latitude":31,"longitude":2,"timezone":"Etc/UTC"})");
  EXPECT_EQ(c.latitude, 31.0);
  EXPECT_EQ(write_compact(c),
            R"({"name":"X","admin1":null,"country":null,"latitude":31.0,"longitude":2.0,"timezone":"Etc/UTC"})");
  EXPECT_EQ(read_error<City>(R"(["X",null,null,1,2])"), "invalid length 5, expected struct City with 6 elements");

  EXPECT_EQ(read_ok<NewsConfig>("{}"), default_news_config());
  // An empty source list is kept, while null is refused and a missing key gives the default list.
  EXPECT_TRUE(read_ok<NewsConfig>(R"({"sources":[]})").sources.empty());
  EXPECT_EQ(read_error<NewsConfig>(R"({"sources":[1]})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error<NewsConfig>(R"({"sources":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_error<NewsConfig>(R"({"customFeeds":[{"name":"n"}]})"), "missing field `url`");
  EXPECT_EQ(read_ok<NewsConfig>(R"({"customFeeds":[{"name":"n","url":"u","x":1}]})").customFeeds.size(), 1u);
  EXPECT_EQ(read_error<NewsConfig>(R"({"rotateSecs":8.5})"), "invalid type: floating point `8.5`, expected u32");
  EXPECT_EQ(read_error<NewsConfig>(R"({"rotateSecs":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_error<NewsConfig>(R"({"customFeeds":[["n"]]})"),
            "invalid length 1, expected struct CustomNewsFeed with 2 elements");

  OverheadConfig o = read_ok<OverheadConfig>(R"({"enabled":false})");
  OverheadConfig expected = default_overhead_config();
  expected.enabled = false;
  EXPECT_EQ(o, expected);
  EXPECT_EQ(read_error<OverheadConfig>(R"({"ufoAbductTarget":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(read_error<OverheadConfig>(R"({"beamTriggerAt":null})"), "invalid type: null, expected i64");
  EXPECT_EQ(read_error<OverheadConfig>("7"), "invalid type: integer `7`, expected struct OverheadConfig");

  WeatherDisplayConfig wd = read_ok<WeatherDisplayConfig>(R"({"previewCondition":"aurora"})");
  EXPECT_EQ(wd.previewCondition, std::optional<std::string>("aurora"));
  EXPECT_EQ(write_compact(default_weather_display_config()),
            R"({"style":"classic","windowFrame":"casement","animate":true,"previewCondition":null})");
}

// JSON has no form for NaN. Written as null, lonDeg could not be read back, since its reader
// refuses null, so the whole write fails and names the field.
TEST(StateRecords, NonFiniteFloatFailsTheWriteInsteadOfWritingNull) {
  PersistentState s;
  s.worldTime = default_world_time_config();
  s.worldTime.cities[0].lonDeg = std::nan("");
  auto text = write_persistent_state_json(s);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "value is not a finite number: lonDeg");
}

TEST(StateRecords, LegacyStateForms) {
  const char* deck = R"({"activePageIndex":0,"pages":[]})";
  auto legacy = [&](const std::string& text) { return read_legacy_state(parse_state_text(text), kNow); };
  auto ok = legacy(std::string(R"({"todos":[],"deck":)") + deck + R"(,"devices":[]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->layout, LegacyLayout{});
  // layout at position 2 may be absent but devices at position 3 may not, so two elements report
  // length 3.
  EXPECT_EQ(legacy(std::string("[[],") + deck + "]").error().message,
            "invalid length 3, expected struct LegacyState with 4 elements");
  EXPECT_EQ(legacy("[[]]").error().message, "invalid length 1, expected struct LegacyState with 4 elements");
  EXPECT_EQ(legacy(std::string("[[],") + deck + ",{},[],1]").error().message,
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(legacy("null").error().message, "invalid type: null, expected struct LegacyState");
  EXPECT_EQ(legacy(std::string(R"({"todos":[],"layout":{}})")).error().message, "missing field `deck`");
  EXPECT_EQ(legacy(std::string(R"({"todos":[],"deck":)") + deck + R"(,"layout":[],"devices":[]})")->layout,
            LegacyLayout{});
  EXPECT_EQ(legacy(std::string(R"({"todos":[],"deck":)") + deck + R"(,"layout":7,"devices":[]})").error().message,
            "invalid type: integer `7`, expected struct LegacyLayout");
}

// A matcher returns the field's position, or the number of fields for an unknown name: 5 for a
// page, 8 for a slot. Case counts, so Slots is unknown.
TEST(StateRecords, FieldAndWordMatchers) {
  EXPECT_EQ(deck_page_field_ident("id"), 0u);
  EXPECT_EQ(deck_page_field_ident("slots"), 4u);
  EXPECT_EQ(deck_page_field_ident("Slots"), 5u);
  EXPECT_EQ(deck_slot_field_ident("matchApp"), 7u);
  EXPECT_EQ(deck_slot_field_ident("nope"), 8u);
  EXPECT_EQ(deck_action_type_variant_ident("hotkey").value(), DeckActionType::hotkey);
  EXPECT_EQ(deck_action_type_variant_ident("preset").error().message,
            "unknown variant `preset`, expected one of `open_app`, `open_url`, `shell`, `codex_macro`, `hotkey`");
}

// Binary mode keeps line endings untouched for the byte comparison. A file that cannot be opened
// gives an empty string, so the comparison is what fails.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The default records and screens as the first-run file holds them, byte for byte.
TEST(StateRecords, DefaultRecordsGoldenFile) {
  // Fixes the time zone before the defaults are built, so that anything worked out in local time
  // does not depend on the machine; tzset makes the C library take up the change.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  PersistentState s = first_run_settings(kNow);
  s.screens = default_screens(-32, 32, -16, true, 16, s.layout);
  auto text = write_persistent_state_json(s);
  // Undone before the fatal check, since a failed ASSERT returns at once and would leave the zone
  // set for later tests.
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, slurp(std::string(BRIMVALE_TEST_DATA_DIR) + "/default-records.json"));
}

}  // namespace

namespace {

TEST(StateRecords, EveryRecordRoundTripsThroughTheFile) {
  // Starts from a minimal text, so the parts not overwritten below go through the file with their
  // default values.
  PersistentState s =
      read_persistent_state(parse_state_text(R"({"todos":[],"deck":[0,"",[]],"layout":{},"screens":[],"devices":[]})"),
                            kNow)
          .value();
  s.todos = {{"todo-1", "标题 \"q\"\n", true, TodoPriority::p3, "DEV", "", TodoSource::apple_reminders, -5}};
  DeckSlot app{"slot-0", 0, "Cursor", "cursor", DeckIconSource::app, DeckActionType::open_app, "Cursor", "Cursor"};
  DeckSlot sh{"slot-1", 1, "pwd", "terminal", DeckIconSource::preset, DeckActionType::shell, "pwd", std::nullopt};
  // Active index 1 points past the single page and still round-trips: it is kept as a number, not
  // checked against pages.
  s.deck = {1, "v3", {{"page-dev", "开发", 2, 4, {app, sh}}}};
  s.devices = {{"p1", "tok", "Glasses", std::nullopt}, {"p2", "tok2", "G2", RelayBinding{"wss://relay", "room", "rt"}}};
  // An empty title must stay apart from an absent one, the repeated widget must not be merged, and
  // 0.1, which has no exact binary form, must come back as the same double.
  Screen note;
  note.id = "n";
  note.slot = ScreenSlot::middle_right;
  note.kind = ScreenKind::note;
  note.title = "";
  note.noteText = "hi";
  note.yawDeg = 0.1;
  note.widgets = std::vector<ScreenWidget>{ScreenWidget::net, ScreenWidget::net};
  s.screens = {note};
  s.hiddenCustom = {"a", "b"};
  s.countdown.items[1].endsAtMs = 9'000'000'000'000;
  s.newsConfig.customFeeds = {{"feed", "https://example.org/rss"}};
  s.weatherDisplay.previewCondition = "snow";
  s.weatherCity.admin1.reset();

  auto text = write_persistent_state_json(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->back(), '\n');
  // Quotes and newlines are escaped, while non-ASCII characters are written as they are.
  EXPECT_NE(text->find("\"标题 \\\"q\\\"\\n\""), std::string::npos);
  // The clock differs again, so a time value missing from the text would show up as a difference.
  auto back = read_persistent_state(parse_state_text(*text), kNow + 99);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
  // Writing the reread state gives identical bytes, so saving an unchanged state leaves the
  // content the same.
  EXPECT_EQ(*write_persistent_state_json(*back), *text);
}

}  // namespace
