#include "screens/refresh_plan.hpp"

#include <algorithm>

namespace bv::screens {

namespace {
constexpr std::int64_t kMaxWaitMs = 86400LL * 1000;
}

std::vector<RefreshWork> refresh_work_list(const std::set<std::string>& referenced_ids, const CustomPacks& packs) {
  std::vector<RefreshWork> work;
  for (const auto& id : referenced_ids) {
    auto it = packs.valid.find(id);
    if (it == packs.valid.end()) continue;
    for (const auto& s : it->second.package.sources)
      if (s.kind == DataSourceKind::http) work.push_back({id, s});
  }
  return work;
}

std::set<SourceKey> work_keys(const std::vector<RefreshWork>& work) {
  std::set<SourceKey> keys;
  for (const auto& w : work) keys.emplace(w.package_id, w.source.name);
  return keys;
}

RefreshPass RefreshSchedule::plan(const std::vector<RefreshWork>& work, std::int64_t now_ms) {
  const std::set<SourceKey> keys = work_keys(work);
  std::erase_if(started_, [&](const auto& entry) { return !keys.contains(entry.first); });
  RefreshPass pass;
  if (work.empty()) return pass;
  std::int64_t wait = kMaxWaitMs;
  for (const auto& w : work) {
    const std::int64_t interval = static_cast<std::int64_t>(w.source.intervalSecs) * 1000;
    SourceKey key{w.package_id, w.source.name};
    auto it = started_.find(key);
    if (it != started_.end() && it->second + interval > now_ms) {
      wait = std::min(wait, it->second + interval - now_ms);
      continue;
    }
    started_[key] = now_ms;
    wait = std::min(wait, interval);
    pass.due.push_back(w);
  }
  pass.wait_ms = wait;
  return pass;
}

std::optional<std::int64_t> RefreshSchedule::started_at(const SourceKey& key) const {
  auto it = started_.find(key);
  if (it == started_.end()) return std::nullopt;
  return it->second;
}

}  // namespace bv::screens
