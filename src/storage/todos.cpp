#include "storage/todos.hpp"

#include <algorithm>

#include "fs/atomic_write.hpp"
#include "runtime/text.hpp"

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
  Result<std::string> title = normalize_todo_title(input.title);
  if (!title) return title.error();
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
  return store_->mutate_state([&](PersistentState& s) -> std::optional<TodoItem> {
    auto it = std::find_if(s.todos.begin(), s.todos.end(), [&](const TodoItem& t) { return t.id == id; });
    if (it == s.todos.end()) return std::nullopt;
    if (title) it->title = *title;
    if (patch.done) it->done = *patch.done;
    if (patch.priority) it->priority = *patch.priority;
    if (patch.note) it->note = *patch.note;
    if (patch.tag) it->tag = *patch.tag;
    it->updatedAt = clock_.now_ms();
    return *it;
  });
}

Result<std::optional<TodoItem>> LocalTodoProvider::toggle_todo(const std::string& id, std::optional<bool> done) {
  return store_->mutate_state([&](PersistentState& s) -> std::optional<TodoItem> {
    auto it = std::find_if(s.todos.begin(), s.todos.end(), [&](const TodoItem& t) { return t.id == id; });
    if (it == s.todos.end()) return std::nullopt;
    it->done = done.value_or(!it->done);
    it->updatedAt = clock_.now_ms();
    return *it;
  });
}

Result<bool> LocalTodoProvider::delete_todo(const std::string& id) {
  return store_->mutate_state([&](PersistentState& s) {
    const std::size_t before = s.todos.size();
    std::erase_if(s.todos, [&](const TodoItem& t) { return t.id == id; });
    return s.todos.size() != before;
  });
}

}  // namespace bv
