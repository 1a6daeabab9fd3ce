/*
 * Keeps one timestamped application list behind a mutex and builds the JSON replies from such
 * lists. A caller asks for a fresh copy and, when none comes back, hands in a new list with its
 * capture time through `replace`. The reply builders touch no cache state.
 */
#include "apps/installed_cache.hpp"

#include "json/write.hpp"
#include "runtime/text.hpp"

namespace bv::apps {

bool refresh_requested(const std::optional<std::string>& refresh) {
  if (!refresh) return false;
  const std::string_view v = trim_unicode_space(*refresh);
  return v == "1" || v == "true" || v == "TRUE";
}

std::optional<std::vector<InstalledApp>> InstalledAppsCache::fresh(TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (!entry_) return std::nullopt;
  // An entry captured at 100 s is returned at 159 s and refused at 160 s. The first test keeps a
  // capture time later than `now` from being aged at all.
  if (entry_->first <= now && now - entry_->first >= kInstalledAppsMaxAge) return std::nullopt;
  return entry_->second;
}

void InstalledAppsCache::replace(TimePoint captured, std::vector<InstalledApp> apps) {
  std::lock_guard lock(mutex_);
  entry_.emplace(captured, std::move(apps));
}

json::Json installed_apps_reply(std::string_view platform_word, bool can_browse,
                                const std::vector<InstalledApp>& apps) {
  json::Json list = json::Json::array();
  for (const InstalledApp& a : apps) list.push_back(installed_app_json(a));
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "platform", std::string(platform_word));
  json::append_member(out, "canBrowse", can_browse);
  json::append_member(out, "apps", std::move(list));
  return out;
}

json::Json browse_reply(bool available, const std::optional<InstalledApp>& app) {
  json::Json out = json::Json::object();
  json::append_member(out, "ok", true);
  json::append_member(out, "available", available);
  json::append_member(out, "app", app ? installed_app_json(*app) : json::Json(nullptr));
  return out;
}

}  // namespace bv::apps
