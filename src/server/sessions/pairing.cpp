#include "server/sessions/pairing.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "json/write.hpp"
#include "runtime/text.hpp"
#include "runtime/uuid.hpp"
#include "server/commands/command.hpp"
#include "server/http/api_error.hpp"
#include "server/state/snapshot.hpp"
#include "storage/todos.hpp"

namespace bv {

namespace {

constexpr std::int64_t kFailureWindowMs = 60'000;

std::uint32_t secure_u32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    throw std::runtime_error("secure random generator failed");
  return v;
}

bool six_digits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string without_hyphens(std::string uuid) {
  std::erase(uuid, '-');
  return uuid;
}

// The failures of `peer` still inside the window.
std::vector<std::int64_t>& recent_failures(PairJoinFailures& f, const std::string& peer, std::int64_t now) {
  std::vector<std::int64_t>& times = f.by_peer[peer];
  std::erase_if(times, [&](std::int64_t t) { return now - t >= kFailureWindowMs; });
  return times;
}

// Forgets peers whose failures have all aged out, so the table stays small.
void prune_failures(PairJoinFailures& f, std::int64_t now) {
  for (auto it = f.by_peer.begin(); it != f.by_peer.end();) {
    std::erase_if(it->second, [&](std::int64_t t) { return now - t >= kFailureWindowMs; });
    it = it->second.empty() ? f.by_peer.erase(it) : std::next(it);
  }
}

}  // namespace

std::uint32_t draw_pair_number() {
  constexpr std::uint64_t range = 1'000'000;
  const std::uint64_t wide = static_cast<std::uint64_t>(secure_u32()) * range;
  std::uint32_t result = static_cast<std::uint32_t>(wide >> 32);
  const std::uint32_t low = static_cast<std::uint32_t>(wide);
  // A low part this close to the top could carry into the result: a second
  // draw settles it.
  if (low > static_cast<std::uint32_t>((1ull << 32) - range)) {
    const std::uint32_t next_high =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(secure_u32()) * range) >> 32);
    if (static_cast<std::uint64_t>(low) + next_high > 0xFFFFFFFFull) ++result;
  }
  return result;
}

std::string format_pair_code(std::uint32_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", n);
  return buf;
}

void prune_expired_pair_codes(PairingTable& table, std::int64_t steady_now_ms) {
  std::erase_if(table, [&](const auto& e) { return e.second.expires_steady_ms <= steady_now_ms; });
}

void remove_session_pair_codes(PairingTable& table, SessionId session) {
  std::erase_if(table, [&](const auto& e) { return e.second.waiting && e.second.waiting->session_id == session; });
}

ApiResult<IssuedPairCode> create_pair_code(AppState& app, std::optional<WaitingSession> waiting) {
  std::lock_guard lock(app.live.mu);
  PairingTable& table = app.live.value.pending_pairings;
  prune_expired_pair_codes(table, app.clock.steady_ms());
  if (waiting) remove_session_pair_codes(table, waiting->session_id);
  if (table.size() >= kMaxPendingPairings) return ApiError{503, "暂时无法生成配对码"};
  std::string code;
  do code = format_pair_code(draw_pair_number());
  while (table.contains(code));
  const std::int64_t expires_at = app.clock.now_ms() + kPairCodeLifetimeMs;
  if (!waiting) app.live.value.pair_join_failures.since_panel_code = 0;
  table.emplace(code, PendingPairing{std::move(waiting), app.clock.steady_ms() + kPairCodeLifetimeMs});
  return IssuedPairCode{std::move(code), expires_at};
}

Result<PairedDevice> new_paired_device(std::string device_name) {
  Result<std::string> pair_id = new_uuid_v4();
  if (!pair_id) return pair_id.error();
  Result<std::string> first = new_uuid_v4();
  if (!first) return first.error();
  Result<std::string> second = new_uuid_v4();
  if (!second) return second.error();
  PairedDevice d;
  d.pairId = std::move(pair_id).value();
  d.deviceToken = without_hyphens(std::move(first).value()) + without_hyphens(std::move(second).value());
  d.deviceName = std::move(device_name);
  return d;
}

ServerMessage pair_confirmed_message(const PairedDevice& device, const std::vector<std::string>& lan_urls) {
  return ServerMessage::pair_confirmed(device.pairId, device.deviceToken, lan_urls);
}

ApiResult<PairedDevice> pair_join(AppState& app, std::string_view code, const std::optional<std::string>& device_name,
                                  bool panel_code, const std::optional<std::string>& peer) {
  if (!six_digits(code)) return ApiError{400, "配对码必须是 6 位数字"};
  // The route probe makes system calls: outside the lock.
  const std::vector<std::string> lan_urls = local_lan_ip(app.config.port);
  std::unique_lock lock(app.live.mu);
  LiveState& live = app.live.value;
  const std::int64_t now = app.clock.steady_ms();
  prune_expired_pair_codes(live.pending_pairings, now);
  PairJoinFailures& failures = live.pair_join_failures;
  if (peer) {
    prune_failures(failures, now);
    if (recent_failures(failures, *peer, now).size() >= kPairJoinFailuresPerPeerPerMinute)
      return ApiError{429, "配对尝试过多，请稍后再试"};
  }

  auto it = live.pending_pairings.find(std::string(code));
  const bool usable =
      it != live.pending_pairings.end() &&
      (panel_code ? !it->second.waiting : it->second.waiting && !it->second.waiting->outbox.is_closed());
  if (!usable) {
    if (peer) recent_failures(failures, *peer, now).push_back(now);
    if (panel_code && ++failures.since_panel_code >= kPairJoinFailuresPerPanelCode) {
      // Enough guesses that a code may be found next: the panel shows a new one.
      std::erase_if(live.pending_pairings, [](const auto& e) { return !e.second.waiting; });
      failures.since_panel_code = 0;
    }
    return ApiError{400, "配对码无效或已过期"};
  }

  std::string name = panel_code ? std::string("Pexora Glasses") : it->second.waiting->device_name;
  if (device_name && !trim_unicode_space(*device_name).empty()) name = *device_name;
  Result<PairedDevice> device = new_paired_device(std::move(name));
  if (!device) return internal_error(device.error());
  // Taken out for the save, so no other join uses the code meanwhile; back in
  // when the save fails.
  PendingPairing taken = std::move(it->second);
  live.pending_pairings.erase(it);
  lock.unlock();

  ApiResult<Unit> saved = change_state_and_publish(
      app, [&](PersistentState& s) { s.devices.push_back(*device); },
      [&](LiveState&) {
        // A session that has just ended drops it; nothing else to do then.
        if (taken.waiting) (void)taken.waiting->outbox.try_send(pair_confirmed_message(*device, lan_urls));
      });
  if (!saved) {
    std::lock_guard again(app.live.mu);
    app.live.value.pending_pairings.emplace(std::string(code), std::move(taken));
    return saved.error();
  }
  return std::move(device).value();
}

bool tokens_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool token_matches_device(const std::optional<std::string>& token, AppState& app) {
  if (!token || token->empty()) return false;
  return app.store->read([&](const PersistentState& s) {
    bool found = false;
    for (const PairedDevice& d : s.devices) found = tokens_equal(d.deviceToken, *token) || found;
    return found;
  });
}

void set_glasses_online(AppState& app, SessionId session, bool online) {
  std::lock_guard lock(app.live.mu);
  LiveState& live = app.live.value;
  const bool changed =
      online ? live.glasses_sessions_online.insert(session).second : live.glasses_sessions_online.erase(session) > 0;
  if (changed) broadcast_dock_snapshot(app, live);
}

Response pair_generate(AppState& app, Request&) {
  ApiResult<IssuedPairCode> issued = create_pair_code(app, std::nullopt);
  if (!issued) return json_error_response(issued.error());
  std::string out;
  json::TextOut w(out, json::Style::Compact);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("code");
  w.string(issued->code);
  w.key("expiresAt");
  w.integer(issued->expiresAt);
  w.key("lanUrls");
  w.begin_array();
  for (const std::string& u : local_lan_ip(app.config.port)) w.string(u);
  w.end_array();
  w.end_object();
  return json_response(std::move(out));
}

}  // namespace bv
