// The state a new data directory starts with.
#pragma once

#include <cstdint>

#include "runtime/clock.hpp"
#include "storage/records.hpp"

namespace bv {

// Default layout and widget settings, empty board (no to-dos, deck, screens
// or devices). Migration fills the board from the older file.
PersistentState first_run_settings(std::int64_t now_ms);

// The whole first-run state: sample to-dos, the two-page deck, the default
// screens and settings.
PersistentState first_run_state(const Clock& clock);

std::vector<TodoItem> sample_todos(const Clock& clock);
DeckState default_deck();

}  // namespace bv
