// Timing rules of the widget refreshers and of the widgets' read routes.
// Times are whole Unix seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace bv {

// How long a needed feed waits before its next attempt: none yet or overdue
// gives 0; after the clock was set back the wait is still at most one period.
std::int64_t refresh_delay_secs(std::optional<std::int64_t> last_attempt, std::int64_t period, std::int64_t now);

// A read route answers from the cache while the last attempt is younger than
// the period (an attempt stamped in the future counts as fresh).
bool cache_is_fresh(std::optional<std::int64_t> last_attempt, std::int64_t period, std::int64_t now);

// A feed is needed when its own built-in package is placed on the layout, or
// else when some placed package has a data source of its type.
bool feed_needed(const std::set<std::string>& placed_package_ids, std::string_view feed_name,
                 const std::function<bool()>& layout_uses_source_type);

// What one pass of a refresher decides.
struct RefreshPlan {
  bool needed = false;
  std::int64_t delay_secs = 0;  // meaningful only when needed
};

RefreshPlan plan_refresh(bool needed, std::optional<std::int64_t> last_attempt, std::int64_t period, std::int64_t now);

}  // namespace bv
