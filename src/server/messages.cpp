/*
 * Builds the JSON text of each message as one finished string. The toast, codex and pong factories
 * collect their members in a JSON object and hand it to make, which writes the type tag and then
 * the members. The dock snapshot bypasses make and splices in text that is already serialized.
 */
#include "server/messages.hpp"

#include "countdown.hpp"
#include "json/write.hpp"

namespace bv {

namespace {

// Leaves the object open: the caller writes a comma before each member and the closing brace at
// the end.
std::string open_frame(std::string_view type) {
  std::string out = "{\"type\":";
  json::append_string_literal(out, type);
  return out;
}

}  // namespace

ServerMessage ServerMessage::make(std::string_view type, const json::Json& fields) {
  std::string out = open_frame(type);
  // Anything but an object adds no members, so null `fields` gives only the type tag. A `type` key
  // in `fields` would be written a second time, so callers must not pass one.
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

ServerMessage ServerMessage::dock_snapshot(std::string_view payload_text) {
  std::string out = open_frame("dock.snapshot");
  // The 16 spare bytes cover the 11 of the payload key with its punctuation and the closing brace.
  out.reserve(out.size() + payload_text.size() + 16);
  out += ",\"payload\":";
  // Copied in without escaping or checking, so it must be exactly one complete JSON value; empty
  // text would break the frame.
  out += payload_text;
  out += '}';
  return ServerMessage("dock.snapshot", std::move(out));
}

ServerMessage ServerMessage::dock_toast(const Toast& toast) {
  json::Json f = json::Json::object();
  json::append_member(f, "level", toast.level);
  json::append_member(f, "text", toast.text);
  if (toast.durationMs) json::append_member(f, "durationMs", *toast.durationMs);
  return make("dock.toast", f);
}

ServerMessage ServerMessage::codex_event(std::string_view task_id, std::string_view status,
                                         std::string_view progress_text, const std::optional<std::string>& log_line) {
  json::Json f = json::Json::object();
  json::append_member(f, "taskId", std::string(task_id));
  json::append_member(f, "status", std::string(status));
  json::append_member(f, "progressText", std::string(progress_text));
  // An absent log line is sent as null, so the key is present either way, unlike durationMs above,
  // which is left out.
  json::append_member(f, "logLine", log_line ? json::Json(*log_line) : json::Json(nullptr));
  return make("codex.event", f);
}

ServerMessage ServerMessage::pong(const json::Json& ts, std::int64_t server_ts) {
  json::Json f = json::Json::object();
  json::append_member(f, "ts", ts);
  json::append_member(f, "serverTs", server_ts);
  return make("pong", f);
}

}  // namespace bv
