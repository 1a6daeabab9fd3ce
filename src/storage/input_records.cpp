#include "storage/input_records.hpp"

#include "storage/record_words.hpp"

namespace bv::json {

using namespace bv;

template <>
struct RecordSpec<PomodoroSettingsPatch> {
  static constexpr std::string_view name = "PomodoroSettingsPatch";
  static constexpr auto fields = std::make_tuple(opt("focusMins", &PomodoroSettingsPatch::focusMins),
                                                 opt("shortBreakMins", &PomodoroSettingsPatch::shortBreakMins),
                                                 opt("longBreakMins", &PomodoroSettingsPatch::longBreakMins),
                                                 opt("cyclesBeforeLong", &PomodoroSettingsPatch::cyclesBeforeLong),
                                                 opt("label", &PomodoroSettingsPatch::label));
};

template <>
struct RecordSpec<PomodoroActionInput> {
  static constexpr std::string_view name = "PomodoroActionInput";
  static constexpr auto fields = std::make_tuple(req("action", &PomodoroActionInput::action));
};

template <>
struct RecordSpec<CountdownActionInput> {
  static constexpr std::string_view name = "CountdownActionInput";
  static constexpr auto fields = std::make_tuple(
      opt("id", &CountdownActionInput::id), req("action", &CountdownActionInput::action),
      opt("durationSecs", &CountdownActionInput::durationSecs), opt("title", &CountdownActionInput::title));
};

template <>
struct RecordSpec<AppSettingsPut> {
  static constexpr std::string_view name = "AppSettingsPut";
  static constexpr auto fields =
      std::make_tuple(opt("launchAtLogin", &AppSettingsPut::launchAtLogin), opt("theme", &AppSettingsPut::theme),
                      opt("locale", &AppSettingsPut::locale));
};

template <>
struct RecordSpec<FocusPanelRequest> {
  static constexpr std::string_view name = "FocusPanelRequest";
  static constexpr auto fields = std::make_tuple(
      opt("hash", &FocusPanelRequest::hash), opt("route", &FocusPanelRequest::route),
      opt("importSlug", &FocusPanelRequest::importSlug), opt("importKind", &FocusPanelRequest::importKind));
};

template <>
struct RecordSpec<StockSettings> {
  static constexpr std::string_view name = "StockSettings";
  static constexpr auto fields = std::make_tuple(req("codes", &StockSettings::codes));
};

template <>
struct RecordSpec<TodoCreate> {
  static constexpr std::string_view name = "TodoCreate";
  static constexpr auto fields =
      std::make_tuple(req("title", &TodoCreate::title), opt("priority", &TodoCreate::priority),
                      opt("tag", &TodoCreate::tag), opt("note", &TodoCreate::note));
};

template <>
struct RecordSpec<TodoPatch> {
  static constexpr std::string_view name = "TodoPatch";
  static constexpr auto fields = std::make_tuple(opt("title", &TodoPatch::title), opt("done", &TodoPatch::done),
                                                 opt("priority", &TodoPatch::priority), opt("tag", &TodoPatch::tag),
                                                 opt("note", &TodoPatch::note));
};

template <>
struct RecordSpec<Invoke> {
  static constexpr std::string_view name = "Invoke";
  static constexpr auto fields = std::make_tuple(req("slotId", &Invoke::slotId));
};

template <>
struct RecordSpec<Claim> {
  static constexpr std::string_view name = "Claim";
  static constexpr auto fields = std::make_tuple(req("code", &Claim::code), opt("deviceName", &Claim::deviceName));
};

}  // namespace bv::json

namespace bv {

template <class R>
bool read_input_json(const json::Json& v, R& out, json::ReadCtx& c) {
  return json::read_record(v, out, c);
}

template bool read_input_json<LayoutPatch>(const json::Json&, LayoutPatch&, json::ReadCtx&);
template bool read_input_json<PomodoroSettingsPatch>(const json::Json&, PomodoroSettingsPatch&, json::ReadCtx&);
template bool read_input_json<PomodoroActionInput>(const json::Json&, PomodoroActionInput&, json::ReadCtx&);
template bool read_input_json<CountdownActionInput>(const json::Json&, CountdownActionInput&, json::ReadCtx&);
template bool read_input_json<AppSettingsPut>(const json::Json&, AppSettingsPut&, json::ReadCtx&);
template bool read_input_json<FocusPanelRequest>(const json::Json&, FocusPanelRequest&, json::ReadCtx&);
template bool read_input_json<StockSettings>(const json::Json&, StockSettings&, json::ReadCtx&);
template bool read_input_json<TodoCreate>(const json::Json&, TodoCreate&, json::ReadCtx&);
template bool read_input_json<TodoPatch>(const json::Json&, TodoPatch&, json::ReadCtx&);
template bool read_input_json<Invoke>(const json::Json&, Invoke&, json::ReadCtx&);
template bool read_input_json<Claim>(const json::Json&, Claim&, json::ReadCtx&);

LayoutConfig apply_layout_patch(LayoutConfig l, const LayoutPatch& p) { return json::apply_patch(std::move(l), p); }

std::optional<FocusPanelRequest> read_focus_body(std::string_view body) {
  bool blank = true;
  for (char ch : body)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\f' && ch != '\r') blank = false;
  if (blank) return FocusPanelRequest{};
  FocusPanelRequest out;
  if (json::read_text<InputRecord<FocusPanelRequest>>(body, json::DupKeys::Keep, out, 0)) return std::nullopt;
  return out;
}

}  // namespace bv
