// What the server sends to its peers: one compact JSON object per text frame,
// tagged by `type`. A message is written to text once when it is made, so the
// broadcast channel and every session share one copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace bv {

struct Toast;

class ServerMessage {
 public:
  // {"type":type, ...the members of `fields` in order}.
  static ServerMessage make(std::string_view type, const json::Json& fields);

  static ServerMessage hello_ack(bool paired, std::string_view server_name, std::uint64_t revision);
  static ServerMessage pair_code(std::string_view code, std::int64_t expires_at);
  static ServerMessage pair_confirmed(std::string_view pair_id, std::string_view device_token,
                                      const std::vector<std::string>& lan_urls);
  static ServerMessage pong(std::int64_t ts, std::int64_t server_ts);
  // `dock.snapshot` with the snapshot under `payload`, already written as text.
  static ServerMessage dock_snapshot(std::uint64_t revision, std::string_view payload_text);
  static ServerMessage dock_toast(const Toast& toast);
  static ServerMessage deck_result(std::string_view slot_id, bool ok, std::string_view message,
                                   const std::optional<std::string>& active_app);
  // `progressText` and `logLine` are left out when absent.
  static ServerMessage codex_event(std::string_view task_id, std::string_view status,
                                   const std::optional<std::string>& progress_text,
                                   const std::optional<std::string>& log_line);
  static ServerMessage icons_app(const json::Json& payload);
  // A package source's newest value.
  static ServerMessage custom_data(std::string_view custom_id, std::string_view source, const json::Json& data);

  const std::string& type() const { return type_; }
  const std::string& text() const { return *text_; }
  // The text, shared with every other copy of this message.
  const std::shared_ptr<const std::string>& shared_text() const { return text_; }
  // The snapshot's revision for `dock.snapshot`; none for other kinds.
  std::optional<std::uint64_t> revision() const { return revision_; }

 private:
  ServerMessage(std::string type, std::string text)
      : type_(std::move(type)), text_(std::make_shared<const std::string>(std::move(text))) {}
  std::string type_;
  std::shared_ptr<const std::string> text_;
  std::optional<std::uint64_t> revision_;
};

// What travels on the broadcast channel is the message itself.
using ServerEvent = ServerMessage;

// Written once when the message is made (non-finite numbers as null), so the
// text is always there to send.
inline const std::string& serialize_server_message(const ServerMessage& m) { return m.text(); }

}  // namespace bv
