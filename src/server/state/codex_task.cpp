/*
 * Gives a Codex task its JSON form from one table of keys and members, which both the tree builder
 * and the templated emitter use.
 */
#include "server/state/codex_task.hpp"

#include "json/record.hpp"

namespace bv::json {

template <>
struct RecordSpec<bv::CodexTask> {
  using T = bv::CodexTask;
  static constexpr std::string_view name = "CodexTask";
  // A member added to CodexTask stays out of the JSON until it is listed here too.
  static constexpr auto fields =
      std::make_tuple(req("id", &T::id), req("title", &T::title), req("prompt", &T::prompt), req("status", &T::status),
                      req("cwd", &T::cwd), req("source", &T::source), req("progressText", &T::progressText),
                      req("lastOutput", &T::lastOutput), req("logs", &T::logs), req("startedAt", &T::startedAt),
                      req("updatedAt", &T::updatedAt));
};

}  // namespace bv::json

namespace bv {

json::Json codex_task_json(const CodexTask& task) {
  json::WriteCtx w;
  return json::write_record(task, w);
}

template <class Out>
void emit_codex_task(const CodexTask& value, Out& out) {
  json::emit_record(value, out);
}
// The template's body is visible only in this source file, so each output type that callers use
// needs an instantiation here.
template void emit_codex_task<json::TextOut>(const CodexTask&, json::TextOut&);
template void emit_codex_task<json::TreeOut>(const CodexTask&, json::TreeOut&);

std::string_view codex_status_word(CodexTaskStatus s) { return json::enum_word(s); }

}  // namespace bv
