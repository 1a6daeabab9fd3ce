// The to-do service. The only source is the local store; the interface leaves
// room for others (the records carry a `source`).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "storage/store.hpp"

namespace bv {

struct TodoCreate {
  std::string title;
  std::optional<TodoPriority> priority;
  std::optional<std::string> tag;
  std::optional<std::string> note;
};

struct TodoPatch {
  std::optional<std::string> title;
  std::optional<bool> done;
  std::optional<TodoPriority> priority;
  std::optional<std::string> tag;
  std::optional<std::string> note;
};

// Trims Unicode white space at both ends; "待办标题不能为空" when nothing is
// left.
Result<std::string> normalize_todo_title(std::string_view title);

class TodoProvider {
 public:
  virtual ~TodoProvider() = default;
  virtual Result<std::vector<TodoItem>> list_todos() = 0;
  virtual Result<TodoItem> create_todo(const TodoCreate& input) = 0;
  virtual Result<std::optional<TodoItem>> update_todo(const std::string& id, const TodoPatch& patch) = 0;
  virtual Result<std::optional<TodoItem>> toggle_todo(const std::string& id, std::optional<bool> done) = 0;
  virtual Result<bool> delete_todo(const std::string& id) = 0;
};

class LocalTodoProvider final : public TodoProvider {
 public:
  LocalTodoProvider(std::shared_ptr<StateStore> store, const Clock& clock) : store_(std::move(store)), clock_(clock) {}

  Result<std::vector<TodoItem>> list_todos() override;
  Result<TodoItem> create_todo(const TodoCreate& input) override;
  Result<std::optional<TodoItem>> update_todo(const std::string& id, const TodoPatch& patch) override;
  Result<std::optional<TodoItem>> toggle_todo(const std::string& id, std::optional<bool> done) override;
  Result<bool> delete_todo(const std::string& id) override;

 private:
  // The one rule for `done`, for the patch and the toggle alike: the value
  // when given, else the item flipped.
  static void set_done(TodoItem& item, std::optional<bool> done);
  // `edit` on the stored item with this id, stamped with the time; nothing
  // when no item has it. Saved either way.
  Result<std::optional<TodoItem>> change_todo(const std::string& id, const std::function<void(TodoItem&)>& edit);

  std::shared_ptr<StateStore> store_;
  const Clock& clock_;
};

}  // namespace bv
