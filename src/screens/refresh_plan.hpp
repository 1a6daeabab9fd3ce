// The scheduling of the custom-screen refresher as plain functions: which
// http sources one pass fetches and how long the loop then sleeps. Times are
// monotonic milliseconds from an injectable clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "screens/installed.hpp"
#include "screens/screen_data.hpp"

namespace bv::screens {

struct RefreshWork {
  std::string package_id;
  DataSourceDecl source;
};

// The http sources of the referenced packages that are installed, ids
// ascending, sources in declaration order.
std::vector<RefreshWork> refresh_work_list(const std::set<std::string>& referenced_ids, const CustomPacks& packs);

std::set<SourceKey> work_keys(const std::vector<RefreshWork>& work);

struct RefreshPass {
  std::vector<RefreshWork> due;         // fetch now, one task each
  std::optional<std::int64_t> wait_ms;  // none: wait only for a change of the screens
};

class RefreshSchedule {
 public:
  // Drops schedule entries of sources that left the work list, starts every
  // source that was never fetched or whose interval has passed, and gives the
  // time to the earliest next due source (at most a day).
  RefreshPass plan(const std::vector<RefreshWork>& work, std::int64_t now_ms);

  // When the last fetch of a source started.
  std::optional<std::int64_t> started_at(const SourceKey& key) const;

 private:
  std::map<SourceKey, std::int64_t> started_;
};

}  // namespace bv::screens
