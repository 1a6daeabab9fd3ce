#include "server/commands/deck_commands.hpp"

#include "server/commands/command.hpp"
#include "storage/screen_geometry.hpp"

namespace bv {

ApiResult<Unit> save_deck_state(AppState& app, const DeckState& deck) {
  return change_state_and_publish(app, [&](PersistentState& s) {
    s.deck = deck;
    clamp_deck_page_indexes(s);
  });
}

ApiResult<Unit> select_deck_page(AppState& app, std::uint64_t index) {
  return change_state_and_publish(app, [&](PersistentState& s) -> SavedAnyway<Unit> {
    if (index >= s.deck.pages.size()) return {ApiError{400, "Deck 页码超出范围"}};
    s.deck.activePageIndex = index;
    return {Unit{}};
  });
}

}  // namespace bv
