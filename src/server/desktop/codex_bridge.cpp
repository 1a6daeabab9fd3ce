#include "server/desktop/codex_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>
#include <thread>

#include "agents/codex_run.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/text.hpp"
#include "runtime/thread_set.hpp"
#include "runtime/uuid.hpp"
#include "server/state/live_updates.hpp"
#include "server/state/snapshot.hpp"

namespace bv {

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

// The run on a thread of its own (a Codex run lasts as long as the agent
// works), ended early by the task's cancel signal: a value sent or the sender
// dropped, which a small waiter turns into a stop request. The waiter also
// ends with the run, so the run's thread can join it.
void start_run(AppState& app, std::string id, agents::CodexRequest request, OneShotReceiver<Unit> cancel) {
  std::stop_source stop;
  {
    std::lock_guard lock(app.codex_runs.mu);
    app.codex_runs.value[id] = stop;
  }
  // Shared, as the job is held as a copyable function.
  auto signal = std::make_shared<OneShotReceiver<Unit>>(std::move(cancel));
  app.codex_threads->start([&app, id = std::move(id), request = std::move(request), signal, stop]() mutable {
    auto ends = make_oneshot<Unit>();
    OneShotSender<Unit>& run_over = ends.first;
    OneShotReceiver<Unit>& over = ends.second;
    boost::asio::io_context io;
    auto wait = [&]() -> boost::asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      (void)co_await (signal->wait() || over.wait());
      stop.request_stop();
    };
    boost::asio::co_spawn(io, std::move(wait), boost::asio::detached);
    std::thread waiter([&io] { io.run(); });

    agents::CodexRunOptions options;
    options.simulate = app.config.simulate_codex;
    try {
      agents::run_codex(
          request,
          [&](const agents::CodexReport& r) {
            return update_codex_task(app, id, task_status(r.status), r.progress_text, r.log_line);
          },
          stop.get_token(), options);
    } catch (const std::exception& e) {
      log_line(std::string("Brimvale 操作失败：") + e.what());
    }
    (void)run_over.send(Unit{});
    waiter.join();
    std::lock_guard lock(app.codex_runs.mu);
    app.codex_runs.value.erase(id);
  });
}

}  // namespace

ApiResult<CodexTask> dispatch_codex_task(AppState& app, const CodexDispatch& request) {
  const std::string_view trimmed = trim_unicode_space(request.prompt);
  if (trimmed.empty()) return ApiError{400, "Codex 提示词不能为空"};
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
