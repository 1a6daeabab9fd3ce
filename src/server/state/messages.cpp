/*
 * Builds each outgoing message as finished JSON text. Most factories gather their members in an
 * object and pass it to make, which writes the type first and then the members. The dock snapshot
 * skips that step, because its payload arrives already serialised and is spliced into the frame.
 * Optional values that are absent leave their key out instead of writing null.
 */
#include "server/state/messages.hpp"

#include "json/write.hpp"
#include "widgets/countdown.hpp"

namespace bv {

namespace {

// Leaves the object open after the type value; the caller adds its members, each with a leading
// comma, and the closing brace.
std::string open_frame(std::string_view type) {
  std::string out;
  out.reserve(128);
  out = "{\"type\":";
  json::append_string_literal(out, type);
  return out;
}

}  // namespace

ServerMessage ServerMessage::make(std::string_view type, const json::Json& fields) {
  std::string out = open_frame(type);
  // Fields that are not an object add nothing, which leaves a frame holding only its type.
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.get_ref<const json::Json::object_t&>()) {
      out += ',';
      json::append_string_literal(out, k);
      out += ':';
      json::write_to(out, v);
    }
  }
  out += '}';
  return ServerMessage(std::string(type), std::move(out));
}

ServerMessage ServerMessage::hello_ack(bool paired, std::string_view server_name, std::uint64_t revision) {
  json::Json f = json::Json::object();
  // Both keys carry the same flag, so an unpaired peer gets ok as false too.
  json::append_member(f, "ok", paired);
  json::append_member(f, "paired", paired);
  json::append_member(f, "serverName", std::string(server_name));
  json::append_member(f, "revision", revision);
  return make("hello.ack", f);
}

ServerMessage ServerMessage::pair_code(std::string_view code, std::int64_t expires_at) {
  json::Json f = json::Json::object();
  json::append_member(f, "code", std::string(code));
  json::append_member(f, "expiresAt", expires_at);
  return make("pair.code", f);
}

ServerMessage ServerMessage::pair_confirmed(std::string_view pair_id, std::string_view device_token,
                                            const std::vector<std::string>& lan_urls) {
  json::Json f = json::Json::object();
  json::append_member(f, "pairId", std::string(pair_id));
  json::append_member(f, "deviceToken", std::string(device_token));
  json::append_member(f, "lanUrls", lan_urls);
  return make("pair.confirmed", f);
}

ServerMessage ServerMessage::pong(std::int64_t ts, std::int64_t server_ts) {
  json::Json f = json::Json::object();
  json::append_member(f, "ts", ts);
  json::append_member(f, "serverTs", server_ts);
  return make("pong", f);
}

// The payload is copied in unchecked, so it must be one complete JSON value; an empty text would
// break the frame.
ServerMessage ServerMessage::dock_snapshot(std::uint64_t revision, std::string_view payload_text) {
  std::string out = open_frame("dock.snapshot");
  // The key with its comma, quotes and colon takes 11 bytes and the closing brace 1, so 16 spare
  // bytes let a large snapshot be appended without another allocation.
  out.reserve(out.size() + payload_text.size() + 16);
  out += ",\"payload\":";
  out += payload_text;
  out += '}';
  ServerMessage m("dock.snapshot", std::move(out));
  // Kept beside the text so that a reader of the message can get the revision without parsing the
  // frame. The revision in hello.ack is only a JSON member and does not set this.
  m.revision_ = revision;
  return m;
}

ServerMessage ServerMessage::dock_toast(const Toast& toast) {
  json::Json f = json::Json::object();
  json::append_member(f, "level", toast.level);
  json::append_member(f, "text", toast.text);
  if (toast.durationMs) json::append_member(f, "durationMs", *toast.durationMs);
  return make("dock.toast", f);
}

ServerMessage ServerMessage::deck_result(std::string_view slot_id, bool ok, std::string_view message,
                                         const std::optional<std::string>& active_app) {
  json::Json f = json::Json::object();
  json::append_member(f, "slotId", std::string(slot_id));
  json::append_member(f, "ok", ok);
  json::append_member(f, "message", std::string(message));
  if (active_app) json::append_member(f, "activeApp", *active_app);
  return make("deck.result", f);
}

// The status is written as given, so callers pass the wire word, as from codex_status_word, and
// not the enum.
ServerMessage ServerMessage::codex_event(std::string_view task_id, std::string_view status,
                                         const std::optional<std::string>& progress_text,
                                         const std::optional<std::string>& log_line) {
  json::Json f = json::Json::object();
  json::append_member(f, "taskId", std::string(task_id));
  json::append_member(f, "status", std::string(status));
  if (progress_text) json::append_member(f, "progressText", *progress_text);
  if (log_line) json::append_member(f, "logLine", *log_line);
  return make("codex.event", f);
}

// The payload stays nested under its own key, so its members cannot clash with the frame's type.
ServerMessage ServerMessage::icons_app(const json::Json& payload) {
  json::Json f = json::Json::object();
  json::append_member(f, "payload", payload);
  return make("icons.app", f);
}

ServerMessage ServerMessage::custom_data(std::string_view custom_id, std::string_view source, const json::Json& data) {
  json::Json f = json::Json::object();
  json::append_member(f, "customId", std::string(custom_id));
  json::append_member(f, "source", std::string(source));
  json::append_member(f, "data", data);
  return make("custom.data", f);
}

}  // namespace bv
