// The last installed-application list, reused for a minute, and the reply
// bodies of the application routes. The cache lock is held only to copy or
// replace the entry, never while a scan runs.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/installed_app.hpp"
#include "json/json.hpp"

namespace bv::apps {

inline constexpr std::chrono::seconds kInstalledAppsMaxAge{60};

// "refresh" asks for a new scan when, trimmed, it is exactly "1", "true" or
// "TRUE".
bool refresh_requested(const std::optional<std::string>& refresh);

class InstalledAppsCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The list when it was captured less than a minute before `now` (or
  // after it).
  std::optional<std::vector<InstalledApp>> fresh(TimePoint now) const;
  void replace(TimePoint captured, std::vector<InstalledApp> apps);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<TimePoint, std::vector<InstalledApp>>> entry_;
};

// {"ok": true, "platform": word, "canBrowse": b, "apps": [...]}
json::Json installed_apps_reply(std::string_view platform_word, bool can_browse, const std::vector<InstalledApp>& apps);
// {"ok": true, "available": b, "app": record or null}
json::Json browse_reply(bool available, const std::optional<InstalledApp>& app);

}  // namespace bv::apps
