// The records of state.json. Field names are the JSON keys; each record is
// described once (see records.cpp) and read and written from that description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"
#include "runtime/result.hpp"

namespace bv {

enum class TodoPriority : std::uint8_t { p1, p2, p3 };
enum class TodoSource : std::uint8_t { local, obsidian, notion, apple_reminders };
enum class DeckIconSource : std::uint8_t { app, preset };
enum class DeckActionType : std::uint8_t { open_app, open_url, shell, codex_macro, hotkey };
enum class ScreenSlot : std::uint8_t { free, top_left, top_center, top_right, middle_left, middle_right, bottom };
enum class ScreenKind : std::uint8_t { todo, codex, deck, status, note, custom };
enum class ScreenWidget : std::uint8_t { cpu, mem, battery, net };
enum class RecenterMode : std::uint8_t { gravity, full };
enum class PomodoroPhase : std::uint8_t { focus, short_break, long_break };
enum class PomodoroStatus : std::uint8_t { idle, running, paused };
enum class CountdownMode : std::uint8_t { target, timer };
enum class CountdownStatus : std::uint8_t { idle, running, paused, done };

struct TodoItem {
  std::string id;
  std::string title;
  bool done = false;
  TodoPriority priority = TodoPriority::p2;
  std::string tag;
  std::string note;
  TodoSource source = TodoSource::local;
  std::int64_t updatedAt = 0;
  bool operator==(const TodoItem&) const = default;
};

struct DeckSlot {
  std::string id;
  std::uint64_t index = 0;
  std::string label;
  std::string icon;
  DeckIconSource iconSource = DeckIconSource::app;
  DeckActionType actionType = DeckActionType::open_app;
  std::string target;
  std::optional<std::string> matchApp;
  bool operator==(const DeckSlot&) const = default;
};

struct DeckPage {
  std::string id;
  std::string name;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<DeckSlot> slots;
  bool operator==(const DeckPage&) const = default;
};

struct DeckState {
  std::uint64_t activePageIndex = 0;
  std::string iconVersion;
  std::vector<DeckPage> pages;
  bool operator==(const DeckState&) const = default;
};

struct RelayBinding {
  std::string url;
  std::string roomId;
  std::string token;
  bool operator==(const RelayBinding&) const = default;
};

struct PairedDevice {
  std::string pairId;
  std::string deviceToken;
  std::string deviceName;
  std::optional<RelayBinding> relay;
  bool operator==(const PairedDevice&) const = default;
};

struct LayoutConfig {
  double fovYawMaxDeg = 60.0;
  double fovPitchMaxDeg = 30.0;
  double centerClearHalfYawDeg = 20.0;
  double centerClearPitchMinDeg = -10.0;
  double centerClearPitchMaxDeg = 12.0;
  double headGain = 1.0;
  std::uint8_t snapDeg = 4;
  bool dwellEnabled = false;
  std::uint64_t dwellMs = 850;
  RecenterMode recenterMode = RecenterMode::gravity;
  bool centerClearBlank = false;
  bool operator==(const LayoutConfig&) const = default;
};

struct Screen {
  std::string id;
  ScreenSlot slot = ScreenSlot::free;
  ScreenKind kind = ScreenKind::todo;
  std::optional<std::string> title;
  double yawDeg = 0.0;
  double pitchDeg = 0.0;
  double distanceM = 2.0;
  double widthM = 0.8;
  double heightM = 0.4;
  std::optional<std::uint64_t> deckPageIndex;
  std::optional<std::string> noteText;
  std::optional<std::string> customId;
  std::optional<std::vector<ScreenWidget>> widgets;
  // Field-by-field equality; NaN never equals itself (see screens_equal).
  bool operator==(const Screen&) const = default;
};

struct PomodoroState {
  std::uint32_t focusMins = 25;
  std::uint32_t shortBreakMins = 5;
  std::uint32_t longBreakMins = 15;
  std::uint32_t cyclesBeforeLong = 4;
  std::string label = "深度专注";
  PomodoroPhase phase = PomodoroPhase::focus;
  PomodoroStatus status = PomodoroStatus::idle;
  std::uint64_t remainingSecs = 1500;
  std::optional<std::int64_t> endsAtMs;
  std::uint32_t completedCycles = 0;
  std::uint32_t cycleIndex = 1;
  std::int64_t updatedAt = 0;
  bool operator==(const PomodoroState&) const = default;
};

struct CountdownItem {
  std::string id;
  std::string title;
  CountdownMode mode = CountdownMode::target;
  std::optional<std::int64_t> targetAtMs;
  std::uint64_t durationSecs = 0;
  std::uint64_t remainingSecs = 0;
  std::optional<std::int64_t> endsAtMs;
  CountdownStatus status = CountdownStatus::idle;
  bool operator==(const CountdownItem&) const = default;
};

struct CountdownConfig {
  std::string activeId = "cd-newyear";
  std::vector<CountdownItem> items;
  std::int64_t updatedAt = 0;
  bool operator==(const CountdownConfig&) const = default;
};

struct RetroClockConfig {
  std::string style = "hybrid";
  bool showSeconds = true;
  bool hour24 = true;
  std::string motion = "sweep";
  bool operator==(const RetroClockConfig&) const = default;
};

struct WorldCity {
  std::string id;
  std::string name;
  std::string code;
  std::string timezone;
  std::int32_t stdOffsetMins = 0;
  std::optional<std::string> dstRule;
  double lonDeg = 0.0;
  bool operator==(const WorldCity&) const = default;
};

struct WorldTimeConfig {
  std::vector<WorldCity> cities;
  std::string style = "cards";
  bool hour24 = true;
  bool showSeconds = false;
  bool operator==(const WorldTimeConfig&) const = default;
};

struct City {
  std::string name;
  std::optional<std::string> admin1;
  std::optional<std::string> country;
  double latitude = 0.0;
  double longitude = 0.0;
  std::string timezone;
  bool operator==(const City&) const = default;
};

struct WeatherDisplayConfig {
  std::string style = "classic";
  std::string windowFrame = "casement";
  bool animate = true;
  std::optional<std::string> previewCondition;
  bool operator==(const WeatherDisplayConfig&) const = default;
};

struct CustomNewsFeed {
  std::string name;
  std::string url;
  bool operator==(const CustomNewsFeed&) const = default;
};

struct NewsConfig {
  std::vector<std::string> sources{"aihot", "hn", "v2ex"};
  std::vector<CustomNewsFeed> customFeeds;
  std::string mode = "marquee";
  std::string speed = "normal";
  std::uint32_t rotateSecs = 8;
  std::uint64_t maxItems = 20;
  bool operator==(const NewsConfig&) const = default;
};

struct OverheadConfig {
  bool enabled = true;
  double minPitchDeg = 22.0;
  bool meteors = true;
  std::string meteorDensity = "normal";
  bool constellations = true;
  bool constellationLines = true;
  bool constellationLabels = true;
  bool ufo = true;
  std::string ufoBeamMode = "auto";
  std::string ufoAbductTarget = "cow";
  std::int64_t beamTriggerAt = 0;
  bool operator==(const OverheadConfig&) const = default;
};

struct PersistentState {
  std::vector<TodoItem> todos;
  DeckState deck;
  LayoutConfig layout;
  std::vector<Screen> screens;
  std::vector<PairedDevice> devices;
  std::vector<std::string> hiddenCustom;
  City weatherCity;
  std::vector<std::string> stockCodes;
  PomodoroState pomodoro;
  CountdownConfig countdown;
  RetroClockConfig retroClock;
  NewsConfig newsConfig;
  WeatherDisplayConfig weatherDisplay;
  WorldTimeConfig worldTime;
  OverheadConfig overhead;
  bool operator==(const PersistentState&) const = default;
};

// The older top level of state.json, read once and migrated.
struct LegacyLayout {
  double centerClearHalfYawDeg = 20.0;
  double leftYawDeg = -32.0;
  double rightYawDeg = 32.0;
  double deckPitchDeg = -16.0;
  bool topRailEnabled = true;
  double topRailPitchDeg = 16.0;
  bool dwellEnabled = false;
  std::uint64_t dwellMs = 850;
  RecenterMode recenterMode = RecenterMode::gravity;
  bool operator==(const LegacyLayout&) const = default;
};

struct LegacyState {
  std::vector<TodoItem> todos;
  DeckState deck;
  LegacyLayout layout;
  std::vector<PairedDevice> devices;
  bool operator==(const LegacyState&) const = default;
};

// ---------------------------------------------------------------------------
// Reading and writing, derived from each record's description. Instantiated in
// records.cpp for every record above.

template <class R>
bool read_json(const json::Json& v, R& out, json::ReadCtx& c);
template <class R>
json::Json write_json(const R& r, json::WriteCtx& w);
template <class R, class Out>  // Out: json::TextOut or json::TreeOut
void emit_stored(const R& r, Out& out);

// A codec for records whose description lives in records.cpp.
template <class R>
struct StoredRecord {
  using type = R;
  static bool read(const json::Json& v, R& out, json::ReadCtx& c) { return read_json(v, out, c); }
  template <class Out>
  static void emit(const R& r, Out& out) {
    emit_stored(r, out);
  }
};

// Reads the top level of state.json (an object; never the array form).
Result<PersistentState> read_persistent_state(const json::Json& object, std::int64_t now_ms);
// The whole file: pretty JSON with one trailing line feed. Fails only for a
// non-finite number where the record holds no optional.
Result<std::string> write_persistent_state_json(const PersistentState& state);
Result<LegacyState> read_legacy_state(const json::Json& value, std::int64_t now_ms);

// The readers named after the values they read; each returns the reader's
// message on failure.
Result<std::vector<TodoItem>> read_todo_list(const json::Json& v);
Result<DeckState> read_deck_state(const json::Json& v);
Result<std::vector<DeckPage>> read_deck_pages(const json::Json& v);
Result<std::vector<DeckSlot>> read_deck_slots(const json::Json& v);
Result<std::vector<PairedDevice>> read_paired_devices(const json::Json& v);
Result<RelayBinding> read_relay_binding(const json::Json& v);
Result<std::vector<std::string>> read_string_list(const json::Json& v);
Result<LayoutConfig> read_layout_config(const json::Json& v);
Result<std::vector<Screen>> read_screen_list(const json::Json& v);

// Field and word matchers shared with the deck's request bodies: the field
// number in declaration order (the field count for an unknown key), and the
// variant of a word.
std::size_t deck_page_field_ident(std::string_view key);
std::size_t deck_slot_field_ident(std::string_view key);
Result<DeckActionType> deck_action_type_variant_ident(std::string_view word);

}  // namespace bv
