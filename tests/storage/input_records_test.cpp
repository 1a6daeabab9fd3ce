/*
 * Pins how JSON request bodies and stored records are read into structs, down to the exact error
 * text with its line and column. read_body() and read_state_body() run the reader for the two
 * record forms, and shape() folds the result into one string for the tables. Later tests cover
 * what null and absent keys mean, how a layout patch merges, and the more lenient reading of a
 * focus request.
 */
#include <gtest/gtest.h>

#include "storage/input_records.hpp"

using namespace bv;
using json::InputError;

namespace {

template <class R>
struct Outcome {
  std::optional<InputError> error;
  R value{};
};

// Repeated keys are kept while parsing so that the record reader meets both and can report a
// duplicate field; collapsing them first would hide the repeat.
template <class R>
Outcome<R> read_body(std::string_view text) {
  Outcome<R> o;
  o.error = json::read_text<InputRecord<R>>(text, json::DupKeys::Keep, o.value, 0);
  return o;
}

// Reads the stored form, in which an absent key leaves the struct's default in place. Null is not
// the same as absent there: beamTriggerAt set to null is an error.
template <class R>
Outcome<R> read_state_body(std::string_view text) {
  Outcome<R> o;
  o.error = json::read_text<StoredRecord<R>>(text, json::DupKeys::Keep, o.value, 0);
  return o;
}

std::string shape(const std::optional<InputError>& e) {
  if (!e) return "ok";
  // A Shape error means the JSON does not fit the struct and is shown as 422; other kinds are
  // shown as 400.
  return (e->kind == InputError::Kind::Shape ? "422 " : "400 ") + e->message;
}

TEST(InputRecords, BodyReadingCases) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // A struct may also be given as an array with its fields in order. A wrong value is reported at
  // its first character: in {"action":5} the 5 is column 11. A missing field is reported at the
  // closing brace, so {} gives column 2. Input that ends too early is reported one column past its
  // last character.
  const Case pomodoro_action[] = {
      {R"({})", "422 missing field `action` at line 1 column 2"},
      {R"({"action":"start","extra":[1,{"x":2}]})", "ok"},
      {R"(["start"])", "ok"},
      {R"(["start",1])", "422 invalid length 2, expected fewer elements in array at line 1 column 11"},
      {R"([])", "422 invalid length 0, expected struct PomodoroActionInput with 1 element at line 1 column 2"},
      {R"("start")", "422 invalid type: string \"start\", expected struct PomodoroActionInput at line 1 column 1"},
      {R"({"action":5})", "422 action: invalid type: integer `5`, expected a string at line 1 column 11"},
      // A shape fault before the syntax fault wins; a syntax fault before any shape fault wins.
      {R"({"action":5,)", "422 action: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"action":"go",)", "400 EOF while parsing an object at line 1 column 16"},
      {R"({"action":"go"} x)", "400 trailing characters at line 1 column 17"},
      {R"({} x)", "422 missing field `action` at line 1 column 2"},
      {R"({"x":[1,2)", "400 EOF while parsing a list at line 1 column 10"},
      {"", "400 EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : pomodoro_action)
    EXPECT_EQ(shape(read_body<PomodoroActionInput>(c.text).error), c.outcome) << c.text;

  EXPECT_EQ(shape(read_body<CountdownActionInput>("{\"action\":\"start\",\n  \"action\":\"pause\"}").error),
            "422 action: duplicate field `action` at line 2 column 3");
  // An unknown key may repeat.
  EXPECT_EQ(shape(read_body<CountdownActionInput>(R"({"x":1,"x":2,"action":"a"})").error), "ok");
  // In array form the optional fields at the end must be present as well, as null if need be:
  // three elements do not do for four fields.
  EXPECT_EQ(shape(read_body<CountdownActionInput>(R"(["a","start",null])").error),
            "422 invalid length 3, expected struct CountdownActionInput with 4 elements at line 1 column 18");

  // A u8 takes 0 to 255, and 4.0 is refused although its value is whole. An enum may be a string
  // or an object with the variant as its key, whose value must then be null.
  const Case layout_patch[] = {
      {R"({"snapDeg":256})", "422 snapDeg: invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"snapDeg":-1})", "422 snapDeg: invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"snapDeg":4.0})", "422 snapDeg: invalid type: floating point `4.0`, expected u8 at line 1 column 12"},
      {R"({"snapDeg":0})", "ok"},
      {R"({"recenterMode":"Full"})",
       "422 recenterMode: unknown variant `Full`, expected `gravity` or `full` at line 1 column 17"},
      {R"({"recenterMode":{"full":null}})", "ok"},
      {R"({"recenterMode":{"full":0}})",
       "422 recenterMode.full: invalid type: integer `0`, expected unit at line 1 column 25"},
      {R"([null,null,null,null,null,null,null,null,null,null])",
       "422 invalid length 10, expected struct LayoutPatch with 11 elements at line 1 column 51"},
  };
  for (const auto& c : layout_patch) EXPECT_EQ(shape(read_body<LayoutPatch>(c.text).error), c.outcome) << c.text;

  EXPECT_EQ(shape(read_body<PomodoroSettingsPatch>(R"({"focusMins":25.0})").error),
            "422 focusMins: invalid type: floating point `25.0`, expected u32 at line 1 column 14");
  EXPECT_EQ(shape(read_body<AppSettingsPut>(R"({"launchAtLogin":"yes"})").error),
            "422 launchAtLogin: invalid type: string \"yes\", expected a boolean at line 1 column 18");
  // The error path names the array index, counted from 0.
  EXPECT_EQ(shape(read_body<StockSettings>(R"({"codes":["a",1]})").error),
            "422 codes[1]: invalid type: integer `1`, expected a string at line 1 column 15");
  EXPECT_EQ(shape(read_state_body<OverheadConfig>(R"({"enabled":false,"beamTriggerAt":null})").error),
            "422 beamTriggerAt: invalid type: null, expected i64 at line 1 column 34");
  EXPECT_EQ(shape(read_state_body<NewsConfig>("{\"customFeeds\": [\n  {\"name\": \"n\"}\n]}").error),
            "422 customFeeds[0]: missing field `url` at line 2 column 15");
}

TEST(InputRecords, OptionalKeysNullOrAbsentAreNotGiven) {
  auto patch = read_body<PomodoroSettingsPatch>(R"({"label":null,"focusMins":50})");
  ASSERT_FALSE(patch.error);
  EXPECT_EQ(patch.value.focusMins, std::optional<std::uint32_t>(50));
  EXPECT_FALSE(patch.value.label);

  auto head_only = read_state_body<LayoutConfig>(R"({"headGain":1.5})");
  ASSERT_FALSE(head_only.error);
  // Starting from a default struct shows that the fields not named in the JSON kept their
  // defaults.
  LayoutConfig expected;
  expected.headGain = 1.5;
  EXPECT_EQ(head_only.value, expected);

  LayoutConfig current;
  // These differ from the defaults, so a patch that reset the fields it does not mention would be
  // noticed.
  current.fovYawMaxDeg = 90;
  current.snapDeg = 8;
  auto lp = read_body<LayoutPatch>(R"({"headGain":1.5})");
  LayoutConfig merged = apply_layout_patch(current, lp.value);
  EXPECT_EQ(merged.headGain, 1.5);
  EXPECT_EQ(merged.fovYawMaxDeg, 90.0);
  EXPECT_EQ(merged.snapDeg, 8);
  auto all_null = read_body<LayoutPatch>(R"({"fovYawMaxDeg":null,"snapDeg":null,"recenterMode":null})");
  ASSERT_FALSE(all_null.error);
  // Null cannot clear or reset a layout field; it leaves the current value as it is.
  EXPECT_EQ(apply_layout_patch(current, all_null.value), current);
}

TEST(InputRecords, FocusBody) {
  // A body of nothing but white space counts as an empty request, and here a form feed counts as
  // white space too.
  for (const char* blank : {"", "  \n\t\r", "\f"}) {
    auto r = read_focus_body(blank);
    ASSERT_TRUE(r) << blank;
    EXPECT_EQ(*r, FocusPanelRequest{});
  }
  auto full = read_focus_body(R"( {"route":"/store","importSlug":"clock","importKind":"screen"} )");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->route, std::optional<std::string>("/store"));
  EXPECT_FALSE(full->hash);
  EXPECT_TRUE(read_focus_body(R"(["#a","/b",null,null])"));
  // After a JSON value a form feed is a syntax error, unlike in a blank body. An empty array fails
  // because the array form needs all four fields.
  for (const char* bad : {"null", "[]", R"({"route":1})", R"({"route":"a","route":"b"})", "{\"route\":\"a\"}\f", "{"})
    EXPECT_FALSE(read_focus_body(bad)) << bad;
}

}  // namespace
