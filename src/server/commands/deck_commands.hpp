// Deck commands, shared by the deck routes and the glasses' messages.
#pragma once

#include <cstdint>

#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

// Saves `deck`, moves deck screens onto its pages, then publishes; 500 when
// the save fails (nothing changes or is published then).
ApiResult<Unit> save_deck_state(AppState& app, const DeckState& deck);

// Shows deck page `index`: saved even when the index is out of range (400
// "Deck 页码超出范围" then, nothing published); 500 when the save fails.
ApiResult<Unit> select_deck_page(AppState& app, std::uint64_t index);

}  // namespace bv
