// The screen list's routes; the rules every stored list passes are in
// commands/screen_rules.hpp.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "net/http_types.hpp"
#include "runtime/result.hpp"
#include "server/commands/screen_rules.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// Compact JSON array; every screen with its 13 keys, absent values as null.
std::string write_screen_json(const std::vector<Screen>& screens);
Response reply_screen_list(const std::vector<Screen>& screens);

Response handle_get_screens(AppState& app, Request& request);
Response handle_put_screens(AppState& app, Request& request);

}  // namespace bv
