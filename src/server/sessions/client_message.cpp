#include "server/sessions/client_message.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include "json/record.hpp"
#include "storage/record_words.hpp"

namespace bv::json {

template <>
struct EnumWords<bv::DockProfile> {
  static constexpr auto words = std::to_array<std::string_view>({"glasses-aiui", "desktop-sim"});
};
template <>
struct EnumWords<bv::ClientCodexSource> {
  static constexpr auto words = std::to_array<std::string_view>({"glasses_voice"});
};

using M = bv::ClientMessage;

template <>
struct RecordSpec<M::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::make_tuple(req("client", &M::Hello::client), req("version", &M::Hello::version),
                                                 opt("deviceToken", &M::Hello::deviceToken));
};
template <>
struct RecordSpec<M::PairRequest> {
  static constexpr std::string_view name = "PairRequest";
  static constexpr auto fields = std::make_tuple(req("deviceName", &M::PairRequest::deviceName));
};
template <>
struct RecordSpec<M::PairJoin> {
  static constexpr std::string_view name = "PairJoin";
  static constexpr auto fields =
      std::make_tuple(req("code", &M::PairJoin::code), req("deviceName", &M::PairJoin::deviceName));
};
template <>
struct RecordSpec<M::Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::make_tuple(req("ts", &M::Ping::ts));
};
template <>
struct RecordSpec<M::TodoToggle> {
  static constexpr std::string_view name = "TodoToggle";
  static constexpr auto fields = std::make_tuple(req("id", &M::TodoToggle::id), opt("done", &M::TodoToggle::done));
};
template <>
struct RecordSpec<M::TodoCreate> {
  static constexpr std::string_view name = "TodoCreate";
  static constexpr auto fields =
      std::make_tuple(req("title", &M::TodoCreate::title), opt("priority", &M::TodoCreate::priority));
};
template <>
struct RecordSpec<M::DeckPage> {
  static constexpr std::string_view name = "DeckPage";
  static constexpr auto fields = std::make_tuple(req<Usize>("pageIndex", &M::DeckPage::pageIndex));
};
template <>
struct RecordSpec<M::CodexDispatch> {
  static constexpr std::string_view name = "CodexDispatch";
  static constexpr auto fields =
      std::make_tuple(req("prompt", &M::CodexDispatch::prompt), opt("cwd", &M::CodexDispatch::cwd),
                      opt("source", &M::CodexDispatch::source));
};
template <>
struct RecordSpec<M::CodexCancel> {
  static constexpr std::string_view name = "CodexCancel";
  static constexpr auto fields = std::make_tuple(req("taskId", &M::CodexCancel::taskId));
};
template <>
struct RecordSpec<M::LayoutUpdate> {
  static constexpr std::string_view name = "LayoutUpdate";
  static constexpr auto fields =
      std::make_tuple(req<bv::InputRecord<bv::LayoutPatch>>("patch", &M::LayoutUpdate::patch));
};
template <>
struct RecordSpec<M::IconsRequest> {
  static constexpr std::string_view name = "IconsRequest";
  static constexpr auto fields = std::make_tuple(opt("version", &M::IconsRequest::version));
};
template <>
struct RecordSpec<M::CountdownAction> {
  static constexpr std::string_view name = "CountdownAction";
  static constexpr auto fields =
      std::make_tuple(opt("id", &M::CountdownAction::id), req("action", &M::CountdownAction::action));
};
template <>
struct RecordSpec<M::OverheadUpdate> {
  static constexpr std::string_view name = "OverheadUpdate";
  static constexpr auto fields =
      std::make_tuple(req<bv::StoredRecord<bv::OverheadConfig>>("overhead", &M::OverheadUpdate::overhead));
};

}  // namespace bv::json

namespace bv {

namespace {

using json::Json;

constexpr auto kTags =
    std::to_array<std::string_view>({"hello", "pair.request", "pair.join", "ping", "todo.toggle", "todo.create",
                                     "deck.invoke", "deck.page", "codex.dispatch", "codex.cancel", "layout.update",
                                     "icons.request", "pomodoro.action", "countdown.action", "overhead.update"});
static_assert(kTags.size() == std::variant_size_v<ClientMessage::Variant>);

using FieldReader = bool (*)(const Json&, ClientMessage&, json::ReadCtx&);

// Payloads that are also HTTP bodies are read by the input records' own
// description.
template <class T>
constexpr bool kInputRecord = std::is_same_v<T, Invoke> || std::is_same_v<T, PomodoroActionInput>;

template <std::size_t I>
bool read_fields(const Json& fields, ClientMessage& out, json::ReadCtx& c) {
  using T = std::variant_alternative_t<I, ClientMessage::Variant>;
  T v{};
  if constexpr (kInputRecord<T>) {
    if (!read_input_json(fields, v, c)) return false;
  } else {
    if (!json::read_record(fields, v, c)) return false;
  }
  out.value.emplace<I>(std::move(v));
  return true;
}

template <std::size_t... I>
constexpr std::array<FieldReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_fields<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<kTags.size()>{});

Result<ClientMessage> fail(std::string text) { return Error(std::move(text)); }

Result<ClientMessage> read_tagged(std::size_t index, const Json& fields) {
  ClientMessage out;
  json::ReadCtx c(0);
  if (!kReaders[index](fields, out, c)) {
    const json::ReadError& e = c.error();
    const std::string where = json::path_text(e.path);
    return fail(where.empty() ? e.message : where + ": " + e.message);
  }
  return out;
}

}  // namespace

std::string_view ClientMessage::tag() const { return kTags[value.index()]; }

Result<std::size_t> deserialize_client_message(std::string_view tag) {
  for (std::size_t k = 0; k < kTags.size(); ++k)
    if (kTags[k] == tag) return k;
  return Error(json::unknown_variant(tag, kTags.data(), kTags.size()));
}

Result<ClientMessage> client_message_from_value(const Json& value) {
  if (value.is_object()) {
    const Json* tag = nullptr;
    for (const auto& [key, v] : value.get_ref<const Json::object_t&>()) {
      if (key != "type") continue;
      if (tag) return fail(json::duplicate_field("type"));
      if (!v.is_string()) return fail("type: " + json::invalid_type(v, "a string"));
      tag = &v;
    }
    if (!tag) return fail(json::missing_field("type"));
    Result<std::size_t> index = deserialize_client_message(tag->get_ref<const std::string&>());
    if (!index) return index.error();
    // The tag is a key the variant does not have, so its reader skips it.
    return read_tagged(*index, value);
  }
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    if (items.empty()) return fail(json::invalid_length(0, "a tag and the fields of the message"));
    if (!items.front().is_string()) return fail("[0]: " + json::invalid_type(items.front(), "a string"));
    Result<std::size_t> index = deserialize_client_message(items.front().get_ref<const std::string&>());
    if (!index) return index.error();
    return read_tagged(*index, Json(Json::array_t(items.begin() + 1, items.end())));
  }
  return fail(json::invalid_type(value, "internally tagged enum ClientMessage"));
}

Result<ClientMessage> parse_client_message(std::string_view text, json::DupKeys mode) {
  json::ParseResult p = json::parse(text, mode);
  if (!p.ok()) return fail(p.error->message());
  return client_message_from_value(p.value);
}

}  // namespace bv
