// The custom-screen refresher: keeps the http sources of the packages that
// saved screens show current, fetching each when new and then once per its
// interval, and tells sessions when a value changed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "screens/refresh_plan.hpp"
#include "server/state/app_state.hpp"

namespace bv {

using SourceFetchLauncher = std::function<void(screens::RefreshWork)>;

// One pass at the app's monotonic clock: the referenced packages' http
// sources, the cache and schedule pruned to them, the "http" feed marked
// active while there are any, and every due source handed to `launch`.
// Returns how long to sleep (none: until the screens change).
screens::RefreshPass custom_screens_refresh_pass(AppState& app, screens::RefreshSchedule& schedule,
                                                 const SourceFetchLauncher& launch);

// One fetch and its outcome: a failure changes nothing; a value of a package
// that is still shown is cached and, when new or different, sent as
// custom.data. Blocking.
void run_custom_source_fetch(AppState& app, const std::string& package_id, const DataSourceDecl& source);

// Passes until the task is aborted: sleeps until the earliest due source or a
// change of `screens_changed`. Each fetch runs on a thread of its own, so a
// stalled source delays neither the others nor any route.
boost::asio::awaitable<void> custom_screens_refresh_loop(std::shared_ptr<AppState> app);

}  // namespace bv
