#include "server/commands/todo_commands.hpp"

#include "server/commands/command.hpp"

namespace bv {

namespace {

const ApiError kNoSuchTodo{404, "待办不存在"};

ApiResult<TodoItem> found(Result<std::optional<TodoItem>> changed) {
  if (!changed) return internal_error(changed.error());
  if (!*changed) return kNoSuchTodo;
  return std::move(**changed);
}

}  // namespace

ApiResult<TodoItem> create_todo_and_broadcast(AppState& app, TodoCreate input) {
  Result<std::string> title = normalize_todo_title(input.title);
  if (!title) return ApiError{400, title.error().message};
  input.title = *title;
  return publish_on_success(app, [&]() -> ApiResult<TodoItem> {
    Result<TodoItem> item = app.todos->create_todo(input);
    if (!item) return internal_error(item.error());
    return std::move(item).value();
  });
}

ApiResult<TodoItem> update_todo_and_broadcast(AppState& app, const std::string& id, const TodoPatch& patch) {
  if (patch.title) {
    Result<std::string> title = normalize_todo_title(*patch.title);
    if (!title) return ApiError{400, title.error().message};
  }
  return publish_on_success(app, [&] { return found(app.todos->update_todo(id, patch)); });
}

ApiResult<TodoItem> toggle_todo_and_broadcast(AppState& app, const std::string& id, std::optional<bool> done) {
  return publish_on_success(app, [&] { return found(app.todos->toggle_todo(id, done)); });
}

ApiResult<Unit> delete_todo_and_broadcast(AppState& app, const std::string& id) {
  return publish_on_success(app, [&]() -> ApiResult<Unit> {
    Result<bool> removed = app.todos->delete_todo(id);
    if (!removed) return internal_error(removed.error());
    if (!*removed) return kNoSuchTodo;
    return Unit{};
  });
}

}  // namespace bv
