/*
 * Lists the tasks, starts one and cancels one. Dispatch and cancel hand the work to the bridge
 * functions and turn the result into either an error reply or the same task object, while the list
 * is read straight from the shared live state. The body's record description sits in the JSON
 * namespace between the two halves, so that it is known before the dispatch handler reads with it.
 */
#include "server/routes/codex_routes.hpp"

#include <mutex>

#include "json/record.hpp"
#include "json/write.hpp"
#include "server/desktop/codex_bridge.hpp"
#include "server/state/live_updates.hpp"

namespace bv {

namespace {

// The dispatch body: a null source counts as none.
struct CodexDispatchBody {
  std::string prompt;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<CodexTaskSource> source;
};

Response task_reply(const CodexTask& task) {
  std::string out;
  json::TextOut w(out, json::Style::Compact);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("task");
  emit_codex_task(task, w);
  w.end_object();
  return json_response(std::move(out));
}

}  // namespace

}  // namespace bv

namespace bv::json {

template <>
struct RecordSpec<bv::CodexDispatchBody> {
  using T = bv::CodexDispatchBody;
  static constexpr std::string_view name = "CodexDispatch";
  static constexpr auto fields = std::make_tuple(req("prompt", &T::prompt), opt("cwd", &T::cwd),
                                                 opt("model", &T::model), opt("source", &T::source));
};

}  // namespace bv::json

namespace bv {

Response handle_get_codex_tasks(AppState& app, Request&) {
  std::vector<CodexTask> tasks;
  {
    std::lock_guard lock(app.live.mu);
    // Copied so that the lock is not held while the array is written.
    tasks = app.live.value.codex_tasks;
  }
  std::string out;
  json::TextOut w(out, json::Style::Compact);
  w.begin_array();
  for (const CodexTask& t : tasks) emit_codex_task(t, w);
  w.end_array();
  return json_response(std::move(out));
}

Response handle_codex_dispatch(AppState& app, Request& request) {
  CodexDispatchBody body;
  if (auto refused = read_json_body<json::RecC<CodexDispatchBody>>(request, body, app.clock.now_ms())) return *refused;
  // The order here is prompt, model, cwd, unlike the body's; model and cwd have the same type, so
  // a swap would still compile. A request without a source counts as desktop.
  ApiResult<CodexTask> task =
      dispatch_codex_task(app, CodexDispatch{std::move(body.prompt), std::move(body.model), std::move(body.cwd),
                                             body.source.value_or(CodexTaskSource::desktop)});
  if (!task) return json_error_response(task.error());
  return task_reply(*task);
}

Response handle_cancel_codex_task(AppState& app, Request& request) {
  ApiResult<CodexTask> task = cancel_codex_task(app, request.params["id"]);
  if (!task) return json_error_response(task.error());
  return task_reply(*task);
}

}  // namespace bv
