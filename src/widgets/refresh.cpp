/*
 * Works out from plain numbers when a feed is due and whether its cache still serves readers; it
 * reads no clock and keeps no state.
 */
#include "widgets/refresh.hpp"

#include <algorithm>

namespace bv {

std::int64_t refresh_delay_secs(std::optional<std::int64_t> last_attempt, std::int64_t period, std::int64_t now) {
  if (!last_attempt) return 0;
  // With period 600, an attempt 200 seconds ago gives 400, and one 700 seconds ago gives -100,
  // raised to 0. The period must not be negative.
  return std::clamp<std::int64_t>(*last_attempt + period - now, 0, period);
}

bool cache_is_fresh(std::optional<std::int64_t> last_attempt, std::int64_t period, std::int64_t now) {
  return last_attempt && now - *last_attempt < period;
}

bool feed_needed(const std::set<std::string>& placed_package_ids, std::string_view feed_name,
                 const std::function<bool()>& layout_uses_source_type) {
  if (placed_package_ids.contains(std::string(feed_name))) return true;
  return layout_uses_source_type();
}

RefreshPlan plan_refresh(bool needed, std::optional<std::int64_t> last_attempt, std::int64_t period, std::int64_t now) {
  if (!needed) return {};
  return {true, refresh_delay_secs(last_attempt, period, now)};
}

}  // namespace bv
