// To-do commands, shared by the to-do routes and the glasses' messages.
#pragma once

#include <optional>
#include <string>

#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"
#include "storage/todos.hpp"

namespace bv {

// Checks and trims the title (400 with its message), creates the item and
// publishes; 500 when the save fails.
ApiResult<TodoItem> create_todo_and_broadcast(AppState& app, TodoCreate input);
// 400 for a blank title, 404 "待办不存在" for an unknown id.
ApiResult<TodoItem> update_todo_and_broadcast(AppState& app, const std::string& id, const TodoPatch& patch);
// Sets `done`, or flips it when absent; 404 for an unknown id.
ApiResult<TodoItem> toggle_todo_and_broadcast(AppState& app, const std::string& id, std::optional<bool> done);
ApiResult<Unit> delete_todo_and_broadcast(AppState& app, const std::string& id);

}  // namespace bv
