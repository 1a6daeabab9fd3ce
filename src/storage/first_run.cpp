#include "storage/first_run.hpp"

#include "storage/defaults.hpp"
#include "storage/screen_geometry.hpp"

namespace bv {

PersistentState first_run_settings(std::int64_t now_ms) {
  PersistentState s;
  s.layout = default_layout_config();
  s.weatherCity = default_weather_city();
  s.stockCodes = default_stock_codes();
  s.pomodoro = default_pomodoro_state(now_ms);
  s.countdown = default_countdown_config(now_ms);
  s.retroClock = default_retro_clock_config();
  s.newsConfig = default_news_config();
  s.weatherDisplay = default_weather_display_config();
  s.worldTime = default_world_time_config();
  s.overhead = default_overhead_config();
  return s;
}

std::vector<TodoItem> sample_todos(const Clock& clock) {
  struct Row {
    const char* title;
    const char* tag;
    TodoPriority priority;
    const char* note;
  };
  static const Row rows[] = {
      {"完成岚桥台 M0 联调", "DEV", TodoPriority::p1, "验证左右下三区投影"},
      {"整理眼镜交互测试记录", "QA", TodoPriority::p2, "补充配对与回中体验"},
      {"复核桌面工作舱快捷键", "OPS", TodoPriority::p2, "核对默认的应用与命令"},
      {"准备周会演示材料", "周会", TodoPriority::p3, "记录已完成的功能和后续计划"},
  };
  std::vector<TodoItem> todos;
  int n = 0;
  for (const Row& r : rows)
    todos.push_back(
        {"todo-" + std::to_string(++n), r.title, false, r.priority, r.tag, r.note, TodoSource::local, clock.now_ms()});
  return todos;
}

DeckState default_deck() {
  struct Row {
    const char* label;
    const char* icon;
    DeckActionType action;
    const char* target;
  };
  static const Row dev[] = {
      {"Cursor", "cursor", DeckActionType::open_app, "Cursor"},
      {"Terminal", "terminal", DeckActionType::open_app, "Terminal"},
      {"Chrome", "chrome", DeckActionType::open_app, "Google Chrome"},
      {"Codex", "codex", DeckActionType::open_app, "Codex"},
      {"WeChat", "wechat", DeckActionType::open_app, "WeChat"},
      {"Notes", "notes", DeckActionType::open_app, "Notes"},
      {"Finder", "finder", DeckActionType::open_app, "Finder"},
      {"Music", "music", DeckActionType::open_app, "Music"},
  };
  static const Row efficiency[] = {
      {"项目文档", "globe", DeckActionType::open_url, BRIMVALE_DOCS_URL},
      {"检查目录", "terminal", DeckActionType::shell, "pwd"},
      {"编写工作摘要", "codex", DeckActionType::codex_macro, "请根据当前工作区的 Git 状态整理简短工作摘要。"},
      {"日历", "calendar", DeckActionType::open_app, "Calendar"},
      {"待办", "todo", DeckActionType::open_app, "Reminders"},
      {"Codex 文档", "globe", DeckActionType::open_url, BRIMVALE_CODEX_DOCS_URL},
      {"查看分支", "sync", DeckActionType::shell, "git status --short --branch"},
      {"梳理下一步", "bolt", DeckActionType::codex_macro, "请阅读当前项目的 README 并列出三项后续工作。"},
  };
  int counter = 0;
  auto page = [&](const char* id, const char* name, const Row(&rows)[8]) {
    DeckPage p{id, name, 2, 4, {}};
    std::uint64_t index = 0;
    for (const Row& r : rows) {
      const bool app = r.action == DeckActionType::open_app;
      p.slots.push_back({"slot-" + std::to_string(counter++), index++, r.label, r.icon,
                         app ? DeckIconSource::app : DeckIconSource::preset, r.action, r.target,
                         app ? std::optional<std::string>(r.target) : std::nullopt});
    }
    return p;
  };
  DeckState deck;
  deck.pages.push_back(page("page-dev", "开发", dev));
  deck.pages.push_back(page("page-efficiency", "效率与AI", efficiency));
  return deck;
}

PersistentState first_run_state(const Clock& clock) {
  PersistentState s = first_run_settings(clock.now_ms());
  s.todos = sample_todos(clock);
  s.deck = default_deck();
  s.screens = default_screens(-32.0, 32.0, -16.0, true, 16.0, s.layout);
  return s;
}

}  // namespace bv
