#include "server/desktop/codex_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <filesystem>

#include "agents/codex_run.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/child_process.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/text.hpp"
#include "runtime/uuid.hpp"
#include "server/state/live_updates.hpp"
#include "server/state/snapshot.hpp"

namespace bv {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kTitleChars = 48;

// The first `max` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t max) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < max) {
    const auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

std::string current_dir_text() {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : to_valid_utf8(p.native());
}

CodexTaskStatus task_status(agents::CodexRunStatus s) {
  switch (s) {
    case agents::CodexRunStatus::running: return CodexTaskStatus::running;
    case agents::CodexRunStatus::done: return CodexTaskStatus::done;
    case agents::CodexRunStatus::failed: return CodexTaskStatus::failed;
  }
  return CodexTaskStatus::failed;
}

// Turns the task's cancel signal (a value sent or the sender dropped) into a
// stop request of the run; ends with the run too.
asio::awaitable<void> watch_cancel(OneShotReceiver<Unit> cancel, OneShotReceiver<Unit> over, std::stop_source stop) {
  using namespace asio::experimental::awaitable_operators;
  auto cancelled = cancel.wait();
  auto ended = over.wait();
  (void)co_await (std::move(cancelled) || std::move(ended));
  stop.request_stop();
}

asio::awaitable<void> codex_run(AppState& app, std::string id, agents::CodexRequest request,
                                OneShotReceiver<Unit> cancel, std::stop_source stop) {
  auto [run_over, over] = make_oneshot<Unit>();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto watcher = watch_cancel(std::move(cancel), std::move(over), stop);
  asio::co_spawn(ex, std::move(watcher), asio::detached);

  agents::CodexRunOptions options;
  options.simulate = app.config.simulate_codex;
  options.clock = &app.clock;
  agents::CodexReporter report = [&app, id](const agents::CodexReport& r) {
    return update_codex_task(app, id, task_status(r.status), r.progress_text, r.log_line);
  };
  try {
    co_await agents::run_codex(*app.children, std::move(request), std::move(report), stop.get_token(),
                               std::move(options));
  } catch (const std::exception& e) {
    log_line(std::string("Brimvale 操作失败：") + e.what());
  } catch (...) {
  }
  (void)run_over.send(Unit{});
  std::lock_guard lock(app.codex_runs.mu);
  app.codex_runs.value.erase(id);
}

// The run lives on the runner's loop beside its child, holding no thread
// while the agent works.
void start_run(AppState& app, std::string id, agents::CodexRequest request, OneShotReceiver<Unit> cancel) {
  std::stop_source stop;
  {
    std::lock_guard lock(app.codex_runs.mu);
    app.codex_runs.value[id] = stop;
  }
  auto run = codex_run(app, std::move(id), std::move(request), std::move(cancel), stop);
  asio::co_spawn(app.children->executor(), std::move(run), asio::detached);
}

}  // namespace

ApiResult<CodexTask> dispatch_codex_task(AppState& app, const CodexDispatch& request) {
  const std::string_view trimmed = trim_unicode_space(request.prompt);
  if (trimmed.empty()) return ApiError{400, "Codex 提示词不能为空"};
  if (app.children->stopped()) return ApiError{503, kCodexStoppingText};
  if (!app.codex_available) return ApiError{503, "未找到 Codex CLI"};
  Result<std::string> id = new_uuid_v4();
  if (!id) return internal_error(id.error());

  CodexTask task;
  task.id = *id;
  task.title = first_chars(trimmed, kTitleChars);
  task.prompt = request.prompt;
  task.status = CodexTaskStatus::queued;
  task.cwd = request.cwd ? *request.cwd : current_dir_text();
  task.source = request.source;
  task.progressText = "任务已入队";
  task.startedAt = task.updatedAt = app.clock.now_ms();

  auto [sender, receiver] = make_oneshot<Unit>();
  {
    std::lock_guard lock(app.live.mu);
    LiveState& live = app.live.value;
    if (request.model) live.codex_active_model = *request.model;
    live.codex_tasks.insert(live.codex_tasks.begin(), task);
    // A sender already under this id is dropped, which ends its run.
    live.codex_cancel_senders.insert_or_assign(task.id, std::move(sender));
    app.events->send(ServerMessage::codex_event(task.id, "queued", task.progressText, std::nullopt));
    broadcast_dock_snapshot(app, live);
  }
  start_run(app, task.id, agents::CodexRequest{request.prompt, request.cwd, request.model},
            std::move(receiver));
  return task;
}

void stop_codex_runs(AppState& app) { request_codex_runs_stop(app); }

}  // namespace bv
