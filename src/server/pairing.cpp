/*
 * Issues pairing codes and clears out the pending ones. create_pair_code holds the live-state
 * mutex from the first cleanup to the insert, so no other holder of that lock can take the same
 * code in between. The two removal helpers lock nothing themselves and rely on their caller
 * holding it.
 */
#include "server/pairing.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bv {

namespace {

std::uint32_t secure_u32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    throw std::runtime_error("secure random generator failed");
  return v;
}

}  // namespace

std::uint32_t draw_pair_number() {
  constexpr std::uint64_t range = 1'000'000;
  // Scales the draw instead of taking a remainder: the high 32 bits of the product are the result,
  // so a draw of 2147483648 (half the range) gives 500000.
  const std::uint64_t wide = static_cast<std::uint64_t>(secure_u32()) * range;
  std::uint32_t result = static_cast<std::uint32_t>(wide >> 32);
  const std::uint32_t low = static_cast<std::uint32_t>(wide);
  // A low part this close to the top could carry into the result: a second
  // draw settles it.
  if (low > static_cast<std::uint32_t>((1ull << 32) - range)) {
    const std::uint32_t next_high = static_cast<std::uint32_t>((static_cast<std::uint64_t>(secure_u32()) * range) >> 32);
    // The increment cannot reach 1,000,000: the largest draw gives 999999 with a low part exactly
    // at the limit, which the strict comparison above leaves out.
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
  // Expired entries go first so that they neither count towards the cap nor block a code from
  // being drawn again.
  prune_expired_pair_codes(table, app.clock.steady_ms());
  if (waiting) remove_session_pair_codes(table, waiting->session_id);
  if (table.size() >= kMaxPendingPairings) return ApiError{503, "暂时无法生成配对码"};
  std::string code;
  // Ends because the cap equals the number of possible codes, so at least one is free here.
  do code = format_pair_code(draw_pair_number());
  while (table.contains(code));
  // The caller is told a wall-clock time, but expiry is judged on the steady clock, so setting the
  // system time neither extends nor cuts short a code.
  const std::int64_t expires_at = app.clock.now_ms() + kPairCodeLifetimeMs;
  table.emplace(code, PendingPairing{std::move(waiting), app.clock.steady_ms() + kPairCodeLifetimeMs});
  return IssuedPairCode{std::move(code), expires_at};
}

}  // namespace bv
