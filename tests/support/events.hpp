// What a change published, for black-box checks of the save-then-publish
// rule: subscribe before the change, drain after the reply.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "runtime/broadcast.hpp"
#include "server/state/app_state.hpp"
#include "server/state/messages.hpp"

namespace bv::test {

struct Published {
  std::string type;
  json::Json message;
};

// Every message waiting on `rx`, in order.
inline std::vector<Published> drain_events(BroadcastReceiver<ServerMessage>& rx) {
  std::vector<Published> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.kind != Received<ServerMessage>::Kind::Value) break;
    out.push_back({r.value->type(), json::parse(r.value->text(), json::DupKeys::Keep).value});
  }
  return out;
}

// The same messages as JSON only.
inline std::vector<json::Json> drain_messages(BroadcastReceiver<ServerMessage>& rx) {
  std::vector<json::Json> out;
  for (Published& p : drain_events(rx)) out.push_back(std::move(p.message));
  return out;
}

inline std::uint64_t current_revision(AppState& app) {
  std::lock_guard lock(app.live.mu);
  return app.live.value.revision;
}

// Puts a non-empty directory where state.json is: the rename of every later
// save fails, for root too.
inline void block_saves(const std::filesystem::path& data_dir) {
  std::filesystem::remove(data_dir / "state.json");
  std::filesystem::create_directories(data_dir / "state.json" / "keep");
}

}  // namespace bv::test
