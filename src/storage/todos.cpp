#include "storage/todos.hpp"

#include <algorithm>

#include "runtime/text.hpp"
#include "runtime/uuid.hpp"

namespace bv {

Result<std::string> normalize_todo_title(std::string_view title) {
  std::string_view trimmed = trim_unicode_space(title);
  if (trimmed.empty()) return Error("待办标题不能为空");
  return std::string(trimmed);
}

Result<std::vector<TodoItem>> LocalTodoProvider::list_todos() {
  return store_->read([](const PersistentState& s) { return s.todos; });
}

Result<TodoItem> LocalTodoProvider::create_todo(const TodoCreate& input) {
  // Checked before mutate_state, so a blank title neither takes the lock nor causes a save.
  Result<std::string> title = normalize_todo_title(input.title);
  if (!title) return title.error();
  // Returning a Result lets a failed id abandon the working copy with nothing saved.
  return store_->mutate_state([&](PersistentState& s) -> Result<TodoItem> {
    Result<std::string> id = new_uuid_v4();
    if (!id) return id.error();
    TodoItem item{*id,
                  *title,
                  false,
                  input.priority.value_or(TodoPriority::p2),
                  input.tag.value_or(""),
                  input.note.value_or(""),
                  TodoSource::local,
                  clock_.now_ms()};
    s.todos.push_back(item);
    return item;
  });
}

Result<std::optional<TodoItem>> LocalTodoProvider::update_todo(const std::string& id, const TodoPatch& patch) {
  std::optional<std::string> title;
  if (patch.title) {
    Result<std::string> t = normalize_todo_title(*patch.title);
    if (!t) return t.error();
    title = *t;
  }
  return change_todo(id, [&](TodoItem& item) {
    if (title) item.title = *title;
    // The guard matters: set_done flips the flag when given no value, so a patch without done
    // would toggle the item.
    if (patch.done) set_done(item, patch.done);
    if (patch.priority) item.priority = *patch.priority;
    if (patch.note) item.note = *patch.note;
    if (patch.tag) item.tag = *patch.tag;
  });
}

Result<std::optional<TodoItem>> LocalTodoProvider::toggle_todo(const std::string& id, std::optional<bool> done) {
  return change_todo(id, [&](TodoItem& item) { set_done(item, done); });
}

void LocalTodoProvider::set_done(TodoItem& item, std::optional<bool> done) { item.done = done.value_or(!item.done); }

// An unknown id yields an empty optional, which is a success and not an error. The edit runs while
// the store's non-recursive mutex is held, so it must not call back into the store.
Result<std::optional<TodoItem>> LocalTodoProvider::change_todo(const std::string& id,
                                                               const std::function<void(TodoItem&)>& edit) {
  return store_->mutate_state([&](PersistentState& s) -> std::optional<TodoItem> {
    auto it = std::find_if(s.todos.begin(), s.todos.end(), [&](const TodoItem& t) { return t.id == id; });
    if (it == s.todos.end()) return std::nullopt;
    edit(*it);
    // Stamped on every edit, even one that sets the same values again.
    it->updatedAt = clock_.now_ms();
    return *it;
  });
}

Result<bool> LocalTodoProvider::delete_todo(const std::string& id) {
  return store_->mutate_state([&](PersistentState& s) {
    // Comparing sizes tells whether the id existed: false means nothing was removed.
    const std::size_t before = s.todos.size();
    std::erase_if(s.todos, [&](const TodoItem& t) { return t.id == id; });
    return s.todos.size() != before;
  });
}

}  // namespace bv
