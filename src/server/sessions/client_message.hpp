// What a client sends over a WebSocket: one JSON value per text frame,
// tagged by `type`, as an object or as an array of the tag and the fields in
// order. The local session and the relay session read frames with the same
// reader; they differ only in what a repeated key means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "runtime/result.hpp"
#include "storage/input_records.hpp"
#include "storage/records.hpp"

namespace bv {

enum class DockProfile : std::uint8_t { glasses_aiui, desktop_sim };
// The one source a client may name for a Codex task.
enum class ClientCodexSource : std::uint8_t { glasses_voice };

// The variants are aggregates without member defaults (so the variant can be
// built inside this class); the reader value-initializes them.
struct ClientMessage {
  struct Hello {
    DockProfile client;
    std::string version;
    std::optional<std::string> deviceToken;
  };
  struct PairRequest {
    std::string deviceName;
  };
  struct PairJoin {
    std::string code;
    std::string deviceName;
  };
  struct Ping {
    std::int64_t ts;
  };
  struct TodoToggle {
    std::string id;
    std::optional<bool> done;
  };
  struct TodoCreate {
    std::string title;
    std::optional<TodoPriority> priority;
  };
  // The same record as the body of POST /api/deck/invoke.
  using DeckInvoke = Invoke;
  struct DeckPage {
    std::uint64_t pageIndex;
  };
  struct CodexDispatch {
    std::string prompt;
    std::optional<std::string> cwd;
    std::optional<ClientCodexSource> source;
  };
  struct CodexCancel {
    std::string taskId;
  };
  struct LayoutUpdate {
    LayoutPatch patch;
  };
  struct IconsRequest {
    std::optional<std::string> version;
  };
  // The same record as the body of POST /api/pomodoro/action.
  using PomodoroAction = PomodoroActionInput;
  struct CountdownAction {
    std::optional<std::string> id;
    std::string action;
  };
  struct OverheadUpdate {
    OverheadConfig overhead;
  };

  // In tag order: the index of a variant is its tag's index.
  using Variant =
      std::variant<Hello, PairRequest, PairJoin, Ping, TodoToggle, TodoCreate, DeckInvoke, DeckPage, CodexDispatch,
                   CodexCancel, LayoutUpdate, IconsRequest, PomodoroAction, CountdownAction, OverheadUpdate>;
  Variant value;

  std::string_view tag() const;
};

// Errors carry the reader's own text, which the sessions never show.
//
// One frame's text: exactly one JSON value with white space around it.
// `mode` decides what a key given twice means: Keep refuses a repeated known
// key (local sessions), Collapse keeps the last value (the relay path).
Result<ClientMessage> parse_client_message(std::string_view text, json::DupKeys mode);
// A value already read from a frame.
Result<ClientMessage> client_message_from_value(const json::Json& value);
// The variant index of a tag, matched byte for byte; the error names the
// text and lists every tag.
Result<std::size_t> deserialize_client_message(std::string_view tag);

}  // namespace bv
