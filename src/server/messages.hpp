// What the server sends to its peers: one compact JSON object per text frame,
// tagged by `type`. A message is written to text once when it is made, so the
// broadcast channel and every session share one copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace bv {

struct Toast;

class ServerMessage {
 public:
  // {"type":type, ...the members of `fields` in order}.
  static ServerMessage make(std::string_view type, const json::Json& fields);
  // `dock.snapshot` with the snapshot under `payload`, already written as text.
  static ServerMessage dock_snapshot(std::string_view payload_text);
  static ServerMessage dock_toast(const Toast& toast);
  static ServerMessage codex_event(std::string_view task_id, std::string_view status, std::string_view progress_text,
                                   const std::optional<std::string>& log_line);
  static ServerMessage pong(const json::Json& ts, std::int64_t server_ts);

  const std::string& type() const { return type_; }
  const std::string& text() const { return *text_; }

 private:
  ServerMessage(std::string type, std::string text)
      : type_(std::move(type)), text_(std::make_shared<const std::string>(std::move(text))) {}
  std::string type_;
  std::shared_ptr<const std::string> text_;
};

// What travels on the broadcast channel is the message itself.
using ServerEvent = ServerMessage;

}  // namespace bv
