// The words of the state file's enumerations, in variant order.
#pragma once

#include <array>
#include <string_view>

#include "json/record.hpp"
#include "storage/records.hpp"

namespace bv::json {

#define BV_ENUM_WORDS(E, ...)                                                     \
  template <>                                                                     \
  struct EnumWords<E> {                                                           \
    static constexpr auto words = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

BV_ENUM_WORDS(bv::TodoPriority, "p1", "p2", "p3")
BV_ENUM_WORDS(bv::TodoSource, "local", "obsidian", "notion", "apple_reminders")
BV_ENUM_WORDS(bv::DeckIconSource, "app", "preset")
BV_ENUM_WORDS(bv::DeckActionType, "open_app", "open_url", "shell", "codex_macro", "hotkey")
BV_ENUM_WORDS(bv::ScreenSlot, "free", "top_left", "top_center", "top_right", "middle_left", "middle_right", "bottom")
BV_ENUM_WORDS(bv::ScreenKind, "todo", "codex", "deck", "status", "note", "custom")
BV_ENUM_WORDS(bv::ScreenWidget, "cpu", "mem", "battery", "net")
BV_ENUM_WORDS(bv::RecenterMode, "gravity", "full")
BV_ENUM_WORDS(bv::PomodoroPhase, "focus", "short_break", "long_break")
BV_ENUM_WORDS(bv::PomodoroStatus, "idle", "running", "paused")
BV_ENUM_WORDS(bv::CountdownMode, "target", "timer")
BV_ENUM_WORDS(bv::CountdownStatus, "idle", "running", "paused", "done")

#undef BV_ENUM_WORDS

}  // namespace bv::json
