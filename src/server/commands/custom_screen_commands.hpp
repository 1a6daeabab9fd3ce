// Commands on installed screen packages: import, delete, hide and the
// secrets of their http sources. Each keeps the package files, the tables and
// the persisted state in step, and publishes what it changed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

// A refusal that lists every problem: {"ok":false,"message":first,"errors":[...]}.
struct ListRefusal {
  std::uint16_t status = 400;
  std::vector<std::string> errors;
};

struct ImportOutcome {
  std::string id;
  std::vector<std::string> hosts;
  bool stripped_authorization = false;
};

// The import: size, JSON, Authorization stripped, validation, never over a
// built-in pack; the file is written before the table changes. A replaced
// package keeps the stored values only of http sources that stay on the same
// origin. Publishes and wakes the refresher. A failed write is an
// internal_error and puts the values it dropped back.
Result<ImportOutcome, std::variant<ListRefusal, ApiError>> import_custom_screen(AppState& app, std::string_view body);

// Removes an imported package (or a listed invalid file): file first, then
// the table entries, its secrets, the screens that show it (bottom-slot ones
// stay) and its hidden mark. Publishes, wakes the refresher, and answers the
// number of screens removed.
ApiResult<std::size_t> delete_custom_screen(AppState& app, const std::string& id);

// Hides or shows a valid package (built-in or imported): the id ends up at
// most once in hiddenCustom, last when hidden. Publishes.
ApiResult<Unit> set_custom_screen_hidden(AppState& app, const std::string& id, bool hidden);

// Sets (text) or removes (null or blank) stored Authorization values of the
// package's http sources; answers the names holding a value afterwards.
ApiResult<std::vector<std::string>> update_custom_screen_secrets(AppState& app, const std::string& id,
                                                                 const json::Json& body);

// The list record of one valid package, or nothing.
std::optional<json::Json> custom_screen_view(AppState& app, const std::string& id);

}  // namespace bv
