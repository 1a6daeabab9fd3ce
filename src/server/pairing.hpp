// Pairing codes waiting to be used: six digits, five minutes, at most one per
// glasses session. Every operation runs under the live-state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/api_error.hpp"
#include "server/app_state.hpp"

namespace bv {

inline constexpr std::size_t kMaxPendingPairings = 1'000'000;
inline constexpr std::int64_t kPairCodeLifetimeMs = 300'000;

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

}  // namespace bv
