/*
 * Reads, replaces and invokes the deck. A replacement passes through fixed steps: parse the body,
 * check the whole deck, stamp the icon version, save, then start icon extraction; a body that
 * fails to parse or breaks a rule returns before the save. Reads and replacements answer through
 * the same writer, so both give the same shape. Invoking awaits the command and reports its
 * outcome in the body.
 */
#include "server/routes/deck_routes.hpp"

#include "server/commands/deck_commands.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "json/write.hpp"
#include "screens/icons.hpp"
#include "server/http/route.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"
#include "server/tasks/icon_extraction.hpp"
#include "storage/input_records.hpp"

namespace bv {

namespace {

// The bare prefix is enough: "custom:" has 7 characters and passes, while "custom" has 6 and would
// need to be a built-in name.
bool valid_icon(const std::string& icon, const std::set<std::string, std::less<>>& names) {
  return names.contains(icon) || (icon.size() >= 7 && icon.compare(0, 7, "custom:") == 0);
}

}  // namespace

Status validate_deck_state(const DeckState& deck, const std::set<std::string, std::less<>>& icon_names) {
  if (deck.pages.empty() || deck.activePageIndex >= deck.pages.size())
    return Error("请配置至少一页 Deck，并选择有效的当前页");
  std::unordered_set<std::string> page_ids, slot_ids;
  for (const DeckPage& page : deck.pages) {
    if (!page_ids.insert(page.id).second) return Error("Deck 分页 ID 重复");
    std::uint64_t cells = 0;
    // Refuses zero sizes and a product that does not fit in 64 bits, which would make the index
    // bound below wrong. A 3 by 5 page gives 15 cells, so indexes 0 to 14 are valid.
    if (page.rows == 0 || page.cols == 0 || __builtin_mul_overflow(page.rows, page.cols, &cells))
      return Error("Deck 行列数无效");
    std::unordered_set<std::uint64_t> indexes;
    for (const DeckSlot& slot : page.slots) {
      // Slot ids must be unique across the whole deck, indexes only within a page, hence the index
      // set made anew for each page.
      if (!slot_ids.insert(slot.id).second || !indexes.insert(slot.index).second || slot.index >= cells)
        return Error("Deck 槽位 ID 或索引无效");
      if (!valid_icon(slot.icon, icon_names)) return Error("Deck 图标 ID 无效");
    }
  }
  return ok_status();
}

std::string write_deck_state_json(const DeckState& deck) {
  std::string out;
  json::TextOut sink(out, json::Style::Compact);
  emit_stored(deck, sink);
  return out;
}

Response reply_deck_state(const DeckState& deck) { return json_response(write_deck_state_json(deck)); }

std::string write_deck_invoke_result_json(const DeckInvokeResult& r) {
  std::string out;
  json::TextOut w(out, json::Style::Compact);
  w.begin_object();
  w.key("ok");
  w.boolean(r.ok);
  w.key("message");
  w.string(r.message);
  if (r.activeApp) {
    w.key("activeApp");
    w.string(*r.activeApp);
  }
  w.end_object();
  return out;
}

Response handle_get_deck(AppState& app, Request&) {
  DeckState deck = app.store->read([](const PersistentState& s) { return s.deck; });
  deck.iconVersion = app_icon_cache_version(app);
  return reply_deck_state(deck);
}

Response handle_put_deck(AppState& app, Request& request) {
  DeckState deck;
  if (auto refused = read_json_body<StoredRecord<DeckState>>(request, deck, app.clock.now_ms())) return *refused;
  if (Status valid = validate_deck_state(deck, screens::builtin_icon_names()); !valid)
    return json_error_response({400, valid.error().message});
  // Replaces the version the client sent, so the deck handed to the save and the reply carry the
  // cache's own.
  deck.iconVersion = app_icon_cache_version(app);
  if (ApiResult<Unit> saved = save_deck_state(app, deck); !saved) return json_error_response(saved.error());
  // The icons of the new deck are brought up to date in the background.
  spawn_icon_extraction(app);
  return reply_deck_state(deck);
}

boost::asio::awaitable<Response> handle_invoke_deck(AppState& app, BlockingPool& blocking, Request& request) {
  Invoke input;
  if (auto refused = read_json_body<InputRecord<Invoke>>(request, input, app.clock.now_ms())) co_return *refused;
  const DeckInvokeResult result = co_await invoke_deck_slot(app, blocking, std::move(input.slotId));
  co_return json_response(write_deck_invoke_result_json(result));
}

}  // namespace bv
