// Pairing: codes waiting to be used (six digits, five minutes, at most one per
// glasses session), the join that turns a code into a paired device, the
// device-token check, and the set of glasses sessions online.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http_types.hpp"
#include "server/state/app_state.hpp"
#include "server/state/pending_pairing.hpp"
#include "storage/refusal.hpp"

namespace bv {

inline constexpr std::size_t kMaxPendingPairings = 1'000'000;
inline constexpr std::int64_t kPairCodeLifetimeMs = 300'000;
// Guessing limits for joins against the panel's codes.
inline constexpr std::size_t kPairJoinFailuresPerPeerPerMinute = 20;
inline constexpr std::uint32_t kPairJoinFailuresPerPanelCode = 20;

struct IssuedPairCode {
  std::string code;        // six digits, leading zeros kept
  std::int64_t expiresAt;  // wall clock, ms
};

using PairingTable = std::unordered_map<std::string, PendingPairing>;

// 503 "暂时无法生成配对码" when every code is taken.
ApiResult<IssuedPairCode> create_pair_code(AppState& app, std::optional<WaitingSession> waiting);
void prune_expired_pair_codes(PairingTable& table, std::int64_t steady_now_ms);
void remove_session_pair_codes(PairingTable& table, SessionId session);

// A uniform number below 1,000,000 from the system's secure generator.
std::uint32_t draw_pair_number();
std::string format_pair_code(std::uint32_t n);

// A fresh pair id (UUID v4) and device token (two UUID v4 without hyphens),
// no relay binding.
Result<PairedDevice> new_paired_device(std::string device_name);
ServerMessage pair_confirmed_message(const PairedDevice& device, const std::vector<std::string>& lan_urls);

// Turns a pending code into a stored device. `panel_code`: the code must be
// one the panel asked for (the glasses' join); clear: one a glasses session
// asked for, still connected (the panel's claim), which is then sent its
// `pair.confirmed`. Saved, then published. `peer` names who is guessing:
// joins from there are limited (429 "配对尝试过多，请稍后再试") once too many
// failed within a minute, and too many failures drop the panel's codes.
ApiResult<PairedDevice> pair_join(AppState& app, std::string_view code, const std::optional<std::string>& device_name,
                                  bool panel_code, const std::optional<std::string>& peer = std::nullopt);

// Equal length and equal bytes, in time independent of where they differ.
bool tokens_equal(std::string_view a, std::string_view b);
// True when a stored device holds this token; an absent or empty one never
// matches.
bool token_matches_device(const std::optional<std::string>& token, AppState& app);

// Adds or removes a glasses session; publishes only when the set changed.
void set_glasses_online(AppState& app, SessionId session, bool online);

// POST /api/pair/generate: a code for the panel to show.
Response pair_generate(AppState& app, Request& request);

}  // namespace bv
