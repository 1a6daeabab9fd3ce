// The weather, stocks and news refreshers: each keeps its feed fresh while a
// layout screen shows it, and is idle otherwise.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/task.hpp"
#include "screens/custom.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// Puts `name` into the active feeds (once), or takes it out.
void set_feed_active(AppState& app, std::string_view name, bool active);

// True when a package placed on a custom screen of the layout declares a
// data source of `kind`; ids of packages that are not installed count for none.
bool layout_uses_source_type(const AppState& app, DataSourceKind kind);

// Whether the feed of the built-in package `feed_name` (data-source kind
// `kind`) is shown by the layout.
bool widget_feed_needed(const AppState& app, std::string_view feed_name, DataSourceKind kind);

// Starts the three refreshers, in this order: weather, stocks, news.
std::vector<TaskHandle> spawn_widget_refreshers(const std::shared_ptr<AppState>& app, boost::asio::any_io_executor ex);

}  // namespace bv
