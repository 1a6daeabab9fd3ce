#include "server/routes/todos_routes.hpp"

#include "json/write.hpp"
#include "server/commands/todo_commands.hpp"
#include "server/http/route.hpp"
#include "storage/input_records.hpp"

namespace bv {

std::string write_todo_item_json(const TodoItem& item) {
  std::string out;
  json::TextOut sink(out, json::Style::Compact);
  emit_stored(item, sink);
  return out;
}

std::string write_todo_list_json(const std::vector<TodoItem>& items) {
  std::string out;
  json::TextOut sink(out, json::Style::Compact);
  sink.begin_array();
  for (const TodoItem& item : items) emit_stored(item, sink);
  sink.end_array();
  return out;
}

// Passes the command's own error on with its status, so the handlers need no error cases of their
// own.
Response reply_todo_result(const ApiResult<TodoItem>& result) {
  if (!result) return json_error_response(result.error());
  return json_response(write_todo_item_json(*result));
}

Response handle_get_todos(AppState& app, Request&) {
  Result<std::vector<TodoItem>> todos = app.todos->list_todos();
  // A failed listing is reported as an internal error, not as an empty list.
  if (!todos) return json_error_response(internal_error(todos.error()));
  return json_response(write_todo_list_json(*todos));
}

Response handle_create_todo(AppState& app, Request& request) {
  TodoCreate input;
  if (auto refused = read_json_body<InputRecord<TodoCreate>>(request, input, app.clock.now_ms())) return *refused;
  return reply_todo_result(create_todo_and_broadcast(app, std::move(input)));
}

Response handle_patch_todo(AppState& app, Request& request) {
  TodoPatch patch;
  // The body is read before the item is looked up, so a malformed body is refused even when the id
  // does not exist.
  if (auto refused = read_json_body<InputRecord<TodoPatch>>(request, patch, app.clock.now_ms())) return *refused;
  return reply_todo_result(update_todo_and_broadcast(app, request.params["id"], patch));
}

Response handle_delete_todo(AppState& app, Request& request) {
  ApiResult<Unit> removed = delete_todo_and_broadcast(app, request.params["id"]);
  if (!removed) return json_error_response(removed.error());
  // No item is left to return, so success is a fixed object.
  return json_response(R"({"ok":true})");
}

}  // namespace bv
