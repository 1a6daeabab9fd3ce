// The to-do routes: list, create, change and delete. Every change is saved
// and then published as one dock snapshot; a refused change publishes nothing.
#pragma once

#include <string>
#include <vector>

#include "net/http_types.hpp"
#include "server/state/app_state.hpp"
#include "storage/refusal.hpp"

namespace bv {

Response handle_get_todos(AppState& app, Request& request);
Response handle_create_todo(AppState& app, Request& request);
Response handle_patch_todo(AppState& app, Request& request);
Response handle_delete_todo(AppState& app, Request& request);

// Compact JSON: the item's eight keys in order; the list as an array ("[]"
// when empty).
std::string write_todo_item_json(const TodoItem& item);
std::string write_todo_list_json(const std::vector<TodoItem>& items);

// The item with 200, or the error reply with the error's status.
Response reply_todo_result(const ApiResult<TodoItem>& result);

}  // namespace bv
