// The deck routes: read the deck, replace it after checking it whole, and
// invoke a slot (which the desktop layer carries out).
#pragma once

#include <set>
#include <string>

#include "net/http_types.hpp"
#include "runtime/result.hpp"
#include "server/desktop/deck_desktop.hpp"
#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

// The first rule the deck breaks: pages and current page, page ids, grid
// sizes, then slot by slot its id and index, and its icon (a built-in name
// from `icon_names`, or "custom:" and anything). Pure.
Status validate_deck_state(const DeckState& deck, const std::set<std::string, std::less<>>& icon_names);

// Compact JSON; `matchApp` is left out of slots that have none.
std::string write_deck_state_json(const DeckState& deck);
Response reply_deck_state(const DeckState& deck);
// {"ok":…,"message":…} and "activeApp" when there is one.
std::string write_deck_invoke_result_json(const DeckInvokeResult& result);

Response handle_get_deck(AppState& app, Request& request);
Response handle_put_deck(AppState& app, Request& request);
// Always 200 once the body reads: the outcome is in the reply.
// Awaits the slot's child without holding a thread.
boost::asio::awaitable<Response> handle_invoke_deck(AppState& app, BlockingPool& blocking, Request& request);

}  // namespace bv
