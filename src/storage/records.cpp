// Descriptions of the state file's records: fields in declaration order (the
// write order and the order of the positional form), and what a missing key
// reads as.
#include "storage/records.hpp"

#include <atomic>

#include "json/write.hpp"
#include "storage/defaults.hpp"
#include "storage/layout_record.hpp"
#include "storage/record_words.hpp"

namespace bv::json {

using namespace bv;

namespace {

// `slot` alone reads null as "free".
struct SlotC {
  using type = ScreenSlot;
  static bool read(const Json& v, ScreenSlot& out, ReadCtx& c) {
    if (v.is_null()) {
      out = ScreenSlot::free;
      return true;
    }
    return EnumC<ScreenSlot>::read(v, out, c);
  }
  template <class Out>
  static void emit(ScreenSlot s, Out& out) {
    EnumC<ScreenSlot>::emit(s, out);
  }
};

}  // namespace

template <>
struct RecordSpec<TodoItem> {
  static constexpr std::string_view name = "TodoItem";
  static constexpr auto fields =
      std::make_tuple(req("id", &TodoItem::id), req("title", &TodoItem::title), req("done", &TodoItem::done),
                      req("priority", &TodoItem::priority), req("tag", &TodoItem::tag), req("note", &TodoItem::note),
                      req("source", &TodoItem::source), req("updatedAt", &TodoItem::updatedAt));
};

template <>
struct RecordSpec<DeckSlot> {
  static constexpr std::string_view name = "DeckSlot";
  static constexpr auto fields = std::make_tuple(
      req("id", &DeckSlot::id), req<Usize>("index", &DeckSlot::index), req("label", &DeckSlot::label),
      req("icon", &DeckSlot::icon), dflt("iconSource", &DeckSlot::iconSource), req("actionType", &DeckSlot::actionType),
      req("target", &DeckSlot::target), opt("matchApp", &DeckSlot::matchApp).omitted_when_absent());
};

template <>
struct RecordSpec<DeckPage> {
  static constexpr std::string_view name = "DeckPage";
  static constexpr auto fields =
      std::make_tuple(req("id", &DeckPage::id), req("name", &DeckPage::name), req<Usize>("rows", &DeckPage::rows),
                      req<Usize>("cols", &DeckPage::cols), req("slots", &DeckPage::slots));
};

template <>
struct RecordSpec<DeckState> {
  static constexpr std::string_view name = "DeckState";
  static constexpr auto fields =
      std::make_tuple(req<Usize>("activePageIndex", &DeckState::activePageIndex),
                      dflt("iconVersion", &DeckState::iconVersion), req("pages", &DeckState::pages));
};

template <>
struct RecordSpec<RelayBinding> {
  static constexpr std::string_view name = "RelayBinding";
  static constexpr auto fields = std::make_tuple(req("url", &RelayBinding::url), req("roomId", &RelayBinding::roomId),
                                                 req("token", &RelayBinding::token));
};

template <>
struct RecordSpec<PairedDevice> {
  static constexpr std::string_view name = "PairedDevice";
  static constexpr auto fields = std::make_tuple(
      req("pairId", &PairedDevice::pairId), req("deviceToken", &PairedDevice::deviceToken),
      req("deviceName", &PairedDevice::deviceName), opt_dflt("relay", &PairedDevice::relay).omitted_when_absent());
};

template <>
struct RecordSpec<Screen> {
  static constexpr std::string_view name = "Screen";
  static constexpr auto fields = std::make_tuple(
      req("id", &Screen::id), dflt<SlotC>("slot", &Screen::slot), req("kind", &Screen::kind),
      opt_dflt("title", &Screen::title), req("yawDeg", &Screen::yawDeg), req("pitchDeg", &Screen::pitchDeg),
      req("distanceM", &Screen::distanceM), req("widthM", &Screen::widthM), req("heightM", &Screen::heightM),
      opt_dflt("deckPageIndex", &Screen::deckPageIndex), opt_dflt("noteText", &Screen::noteText),
      opt_dflt("customId", &Screen::customId), opt_dflt("widgets", &Screen::widgets));
};

template <>
struct RecordSpec<PomodoroState> {
  static constexpr std::string_view name = "PomodoroState";
  static constexpr auto fields = std::make_tuple(
      rec("focusMins", &PomodoroState::focusMins), rec("shortBreakMins", &PomodoroState::shortBreakMins),
      rec("longBreakMins", &PomodoroState::longBreakMins), rec("cyclesBeforeLong", &PomodoroState::cyclesBeforeLong),
      rec("label", &PomodoroState::label), rec("phase", &PomodoroState::phase), rec("status", &PomodoroState::status),
      rec("remainingSecs", &PomodoroState::remainingSecs), opt_dflt("endsAtMs", &PomodoroState::endsAtMs),
      rec("completedCycles", &PomodoroState::completedCycles), rec("cycleIndex", &PomodoroState::cycleIndex),
      rec("updatedAt", &PomodoroState::updatedAt));
  static PomodoroState record_default(const ReadCtx& c) { return default_pomodoro_state(c.now_ms()); }
};

template <>
struct RecordSpec<CountdownItem> {
  static constexpr std::string_view name = "CountdownItem";
  static constexpr auto fields = std::make_tuple(
      req("id", &CountdownItem::id), req("title", &CountdownItem::title), dflt("mode", &CountdownItem::mode),
      opt_dflt("targetAtMs", &CountdownItem::targetAtMs), dflt("durationSecs", &CountdownItem::durationSecs),
      dflt("remainingSecs", &CountdownItem::remainingSecs), opt_dflt("endsAtMs", &CountdownItem::endsAtMs),
      dflt("status", &CountdownItem::status));
};

template <>
struct RecordSpec<CountdownConfig> {
  static constexpr std::string_view name = "CountdownConfig";
  static constexpr auto fields =
      std::make_tuple(rec("activeId", &CountdownConfig::activeId), rec("items", &CountdownConfig::items),
                      rec("updatedAt", &CountdownConfig::updatedAt));
  static CountdownConfig record_default(const ReadCtx& c) { return default_countdown_config(c.now_ms()); }
};

template <>
struct RecordSpec<RetroClockConfig> {
  static constexpr std::string_view name = "RetroClockConfig";
  static constexpr auto fields =
      std::make_tuple(rec("style", &RetroClockConfig::style), rec("showSeconds", &RetroClockConfig::showSeconds),
                      rec("hour24", &RetroClockConfig::hour24), rec("motion", &RetroClockConfig::motion));
  static RetroClockConfig record_default(const ReadCtx&) { return default_retro_clock_config(); }
};

template <>
struct RecordSpec<WorldCity> {
  static constexpr std::string_view name = "WorldCity";
  static constexpr auto fields =
      std::make_tuple(req("id", &WorldCity::id), req("name", &WorldCity::name), req("code", &WorldCity::code),
                      req("timezone", &WorldCity::timezone), req("stdOffsetMins", &WorldCity::stdOffsetMins),
                      opt_dflt("dstRule", &WorldCity::dstRule), req("lonDeg", &WorldCity::lonDeg));
};

template <>
struct RecordSpec<WorldTimeConfig> {
  static constexpr std::string_view name = "WorldTimeConfig";
  static constexpr auto fields =
      std::make_tuple(rec("cities", &WorldTimeConfig::cities), rec("style", &WorldTimeConfig::style),
                      rec("hour24", &WorldTimeConfig::hour24), rec("showSeconds", &WorldTimeConfig::showSeconds));
  static WorldTimeConfig record_default(const ReadCtx&) { return default_world_time_config(); }
};

template <>
struct RecordSpec<City> {
  static constexpr std::string_view name = "City";
  static constexpr auto fields = std::make_tuple(req("name", &City::name), opt("admin1", &City::admin1),
                                                 opt("country", &City::country), req("latitude", &City::latitude),
                                                 req("longitude", &City::longitude), req("timezone", &City::timezone));
};

template <>
struct RecordSpec<WeatherDisplayConfig> {
  static constexpr std::string_view name = "WeatherDisplayConfig";
  static constexpr auto fields = std::make_tuple(rec("style", &WeatherDisplayConfig::style),
                                                 rec("windowFrame", &WeatherDisplayConfig::windowFrame),
                                                 rec("animate", &WeatherDisplayConfig::animate),
                                                 opt_dflt("previewCondition", &WeatherDisplayConfig::previewCondition));
  static WeatherDisplayConfig record_default(const ReadCtx&) { return default_weather_display_config(); }
};

template <>
struct RecordSpec<CustomNewsFeed> {
  static constexpr std::string_view name = "CustomNewsFeed";
  static constexpr auto fields = std::make_tuple(req("name", &CustomNewsFeed::name), req("url", &CustomNewsFeed::url));
};

template <>
struct RecordSpec<NewsConfig> {
  static constexpr std::string_view name = "NewsConfig";
  static constexpr auto fields =
      std::make_tuple(rec("sources", &NewsConfig::sources), rec("customFeeds", &NewsConfig::customFeeds),
                      rec("mode", &NewsConfig::mode), rec("speed", &NewsConfig::speed),
                      rec("rotateSecs", &NewsConfig::rotateSecs), rec("maxItems", &NewsConfig::maxItems));
  static NewsConfig record_default(const ReadCtx&) { return default_news_config(); }
};

template <>
struct RecordSpec<OverheadConfig> {
  static constexpr std::string_view name = "OverheadConfig";
  static constexpr auto fields = std::make_tuple(
      rec("enabled", &OverheadConfig::enabled), rec("minPitchDeg", &OverheadConfig::minPitchDeg),
      rec("meteors", &OverheadConfig::meteors), rec("meteorDensity", &OverheadConfig::meteorDensity),
      rec("constellations", &OverheadConfig::constellations),
      rec("constellationLines", &OverheadConfig::constellationLines),
      rec("constellationLabels", &OverheadConfig::constellationLabels), rec("ufo", &OverheadConfig::ufo),
      rec("ufoBeamMode", &OverheadConfig::ufoBeamMode), rec("ufoAbductTarget", &OverheadConfig::ufoAbductTarget),
      rec("beamTriggerAt", &OverheadConfig::beamTriggerAt));
  static OverheadConfig record_default(const ReadCtx&) { return default_overhead_config(); }
};

template <>
struct RecordSpec<PersistentState> {
  static constexpr std::string_view name = "PersistentState";
  static constexpr auto fields = std::make_tuple(
      req("todos", &PersistentState::todos), req("deck", &PersistentState::deck),
      req("layout", &PersistentState::layout), req("screens", &PersistentState::screens),
      req("devices", &PersistentState::devices), dflt("hiddenCustom", &PersistentState::hiddenCustom),
      dflt("weatherCity", &PersistentState::weatherCity, [] { return default_weather_city(); }),
      dflt("stockCodes", &PersistentState::stockCodes, [] { return default_stock_codes(); }),
      dflt("pomodoro", &PersistentState::pomodoro, [](const ReadCtx& c) { return default_pomodoro_state(c.now_ms()); }),
      dflt("countdown", &PersistentState::countdown,
           [](const ReadCtx& c) { return default_countdown_config(c.now_ms()); }),
      dflt("retroClock", &PersistentState::retroClock), dflt("newsConfig", &PersistentState::newsConfig),
      dflt("weatherDisplay", &PersistentState::weatherDisplay),
      dflt("worldTime", &PersistentState::worldTime, [] { return default_world_time_config(); }),
      dflt("overhead", &PersistentState::overhead));
};

template <>
struct RecordSpec<LegacyLayout> {
  static constexpr std::string_view name = "LegacyLayout";
  static constexpr auto fields = std::make_tuple(
      dflt("centerClearHalfYawDeg", &LegacyLayout::centerClearHalfYawDeg),
      dflt("leftYawDeg", &LegacyLayout::leftYawDeg), dflt("rightYawDeg", &LegacyLayout::rightYawDeg),
      dflt("deckPitchDeg", &LegacyLayout::deckPitchDeg), dflt("topRailEnabled", &LegacyLayout::topRailEnabled),
      dflt("topRailPitchDeg", &LegacyLayout::topRailPitchDeg), dflt("dwellEnabled", &LegacyLayout::dwellEnabled),
      dflt("dwellMs", &LegacyLayout::dwellMs), dflt("recenterMode", &LegacyLayout::recenterMode));
};

template <>
struct RecordSpec<LegacyState> {
  static constexpr std::string_view name = "LegacyState";
  static constexpr auto fields =
      std::make_tuple(req("todos", &LegacyState::todos), req("deck", &LegacyState::deck),
                      dflt("layout", &LegacyState::layout), req("devices", &LegacyState::devices));
};

}  // namespace bv::json

namespace bv {

template <class R>
bool read_json(const json::Json& v, R& out, json::ReadCtx& c) {
  return json::read_record(v, out, c);
}
template <class R>
json::Json write_json(const R& r, json::WriteCtx& w) {
  return json::write_record(r, w);
}
template <class R, class Out>
void emit_stored(const R& r, Out& out) {
  json::emit_record(r, out);
}

#define BV_INSTANTIATE(R)                                                \
  template bool read_json<R>(const json::Json&, R&, json::ReadCtx&);     \
  template json::Json write_json<R>(const R&, json::WriteCtx&);          \
  template void emit_stored<R, json::TextOut>(const R&, json::TextOut&); \
  template void emit_stored<R, json::TreeOut>(const R&, json::TreeOut&);

BV_INSTANTIATE(TodoItem)
BV_INSTANTIATE(DeckSlot)
BV_INSTANTIATE(DeckPage)
BV_INSTANTIATE(DeckState)
BV_INSTANTIATE(RelayBinding)
BV_INSTANTIATE(PairedDevice)
BV_INSTANTIATE(LayoutConfig)
BV_INSTANTIATE(Screen)
BV_INSTANTIATE(PomodoroState)
BV_INSTANTIATE(CountdownItem)
BV_INSTANTIATE(CountdownConfig)
BV_INSTANTIATE(RetroClockConfig)
BV_INSTANTIATE(WorldCity)
BV_INSTANTIATE(WorldTimeConfig)
BV_INSTANTIATE(City)
BV_INSTANTIATE(WeatherDisplayConfig)
BV_INSTANTIATE(CustomNewsFeed)
BV_INSTANTIATE(NewsConfig)
BV_INSTANTIATE(OverheadConfig)
BV_INSTANTIATE(PersistentState)
BV_INSTANTIATE(LegacyLayout)
BV_INSTANTIATE(LegacyState)
#undef BV_INSTANTIATE

namespace {

template <class C>
Result<typename C::type> read_with(const json::Json& v, std::int64_t now_ms = 0) {
  typename C::type out{};
  json::ReadCtx c(now_ms);
  if (!C::read(v, out, c)) return Error(c.error().message);
  return out;
}

}  // namespace

Result<PersistentState> read_persistent_state(const json::Json& object, std::int64_t now_ms) {
  if (!object.is_object()) return Error(json::invalid_type(object, "struct PersistentState"));
  return read_with<json::RecC<PersistentState>>(object, now_ms);
}

Result<LegacyState> read_legacy_state(const json::Json& value, std::int64_t now_ms) {
  return read_with<json::RecC<LegacyState>>(value, now_ms);
}

Result<std::string> write_persistent_state_json(const PersistentState& state) {
  // The file is about as long as last time: one allocation, no regrowth.
  static std::atomic<std::size_t> last_size{16384};
  std::string out;
  out.reserve(last_size.load(std::memory_order_relaxed) + 4096);
  json::TextOut sink(out, json::Style::Pretty);
  json::emit_record(state, sink);
  if (sink.error) return Error(*sink.error);
  last_size.store(out.size(), std::memory_order_relaxed);
  out += '\n';
  return out;
}

Result<std::vector<TodoItem>> read_todo_list(const json::Json& v) {
  return read_with<json::ListC<json::RecC<TodoItem>>>(v);
}
Result<DeckState> read_deck_state(const json::Json& v) { return read_with<json::RecC<DeckState>>(v); }
Result<std::vector<DeckPage>> read_deck_pages(const json::Json& v) {
  return read_with<json::ListC<json::RecC<DeckPage>>>(v);
}
Result<std::vector<DeckSlot>> read_deck_slots(const json::Json& v) {
  return read_with<json::ListC<json::RecC<DeckSlot>>>(v);
}
Result<std::vector<PairedDevice>> read_paired_devices(const json::Json& v) {
  return read_with<json::ListC<json::RecC<PairedDevice>>>(v);
}
Result<RelayBinding> read_relay_binding(const json::Json& v) { return read_with<json::RecC<RelayBinding>>(v); }
Result<std::vector<std::string>> read_string_list(const json::Json& v) { return read_with<json::ListC<json::StrC>>(v); }
Result<LayoutConfig> read_layout_config(const json::Json& v) { return read_with<json::RecC<LayoutConfig>>(v); }
Result<std::vector<Screen>> read_screen_list(const json::Json& v) {
  return read_with<json::ListC<json::RecC<Screen>>>(v);
}

std::size_t deck_page_field_ident(std::string_view key) { return json::field_index<DeckPage>(key); }
std::size_t deck_slot_field_ident(std::string_view key) { return json::field_index<DeckSlot>(key); }
Result<DeckActionType> deck_action_type_variant_ident(std::string_view word) {
  if (auto e = json::enum_from_word<DeckActionType>(word)) return *e;
  const auto& words = json::EnumWords<DeckActionType>::words;
  return Error(json::unknown_variant(word, words.data(), words.size()));
}

}  // namespace bv
