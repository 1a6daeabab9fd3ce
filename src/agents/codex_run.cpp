/*
 * Feeds what a Codex child writes through one LineSplitter per stream and turns each finished line
 * into a running report. A simulated run shares the start report and the reporter but starts no
 * child. In a real run the order at the end matters: the child is awaited, the splitters are
 * flushed, and then one closing report goes out. The stop token is checked between these stages,
 * so a cancelled run gets no closing report.
 */
#include "agents/codex_run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "json/json.hpp"
#include "runtime/periodic_tick.hpp"
#include "runtime/text.hpp"

namespace bv::agents {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStarted = "已启动 Codex 任务";
constexpr std::string_view kDone = "Codex 任务已完成";

// The views point at string literals, so the table owns nothing; run_simulated copies them into
// each report.
struct Step {
  CodexRunStatus status;
  std::string_view progress;
  std::string_view log;
};

// The last step carries the done status, because run_codex returns right after the script and adds
// no end report of its own.
constexpr Step kSimulatedSteps[] = {
    {CodexRunStatus::running, "正在读取工作区上下文", R"({"type":"thread.started","thread_id":"mock"})"},
    {CodexRunStatus::running, "正在分析请求", R"({"type":"turn.started"})"},
    {CodexRunStatus::running, "已整理处理结果",
     R"({"type":"item.completed","item":{"type":"agent_message","text":"已完成模拟分析。"}} )"},
    {CodexRunStatus::done, "Codex 任务已完成", R"({"type":"turn.completed"})"},
};

asio::awaitable<void> run_simulated(const CodexReporter& report, std::stop_token cancel,
                                    const CodexRunOptions& options) {
  const Clock& clock = options.clock ? *options.clock : SystemClock::instance();
  for (const Step& step : kSimulatedSteps) {
    if (cancel.stop_requested()) co_return;
    bool waited = false;
    if (options.step_wait) waited = options.step_wait(std::chrono::milliseconds(50));
    else waited = co_await wait_unless_cancelled(clock, cancel, std::chrono::milliseconds(50));
    // The token is asked again because an injected step_wait may return true although the stop has
    // come meanwhile.
    if (!waited || cancel.stop_requested()) co_return;
    if (!report({step.status, std::string(step.progress), std::string(step.log)})) co_return;
  }
}

// Ends when the timer is cancelled, by the stop or by the wait beside it.
asio::awaitable<void> until_cancelled(std::shared_ptr<asio::steady_timer> timer) {
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// Each value is an argument of its own, so blanks and quotes need no escaping. With cwd "/w", no
// model and the prompt "-h", the list ends in "--cd", "/w", "--", "-h".
std::vector<std::string> codex_command_line(const CodexRequest& request, std::string_view program) {
  std::vector<std::string> argv{std::string(program), "exec", "--json", "--skip-git-repo-check"};
  if (request.cwd) {
    argv.push_back("--cd");
    argv.push_back(*request.cwd);
  }
  if (request.model) {
    argv.push_back("--model");
    argv.push_back(*request.model);
  }
  // The prompt is one argument after "--", so one that begins with a hyphen
  // is still the prompt.
  argv.push_back("--");
  argv.push_back(request.prompt);
  return argv;
}

// A line that is not a JSON object, has no string "type" or has an unlisted one gets the general
// text at the end. The view returned points at a literal and so outlives the line.
std::string_view codex_progress_text(std::string_view line) {
  json::ParseResult parsed = json::parse(line, json::DupKeys::Collapse);
  if (parsed.ok() && parsed.value.is_object()) {
    auto it = parsed.value.find("type");
    if (it != parsed.value.end() && it->is_string()) {
      const std::string& type = it->get_ref<const std::string&>();
      if (type == "thread.started") return "已创建 Codex 会话";
      if (type == "turn.started") return "正在分析请求";
      if (type == "item.started") return "正在执行步骤";
      if (type == "item.completed") return "已完成执行步骤";
      if (type == "turn.completed") return "已收到执行结果";
      if (type == "turn.failed" || type == "error") return "Codex 返回错误";
    }
  }
  return "正在接收 Codex 输出";
}

void LineSplitter::emit(const std::function<void(std::string)>& line) {
  std::string out = std::move(pending_);
  // A moved-from string has unspecified contents, so it is cleared; the state is reset before the
  // callback runs.
  pending_.clear();
  cut_ = false;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  // Cutting at the byte limit can split a multi-byte character, so even a line from valid output
  // may need this.
  if (!is_valid_utf8(out)) out = to_valid_utf8(out);
  line(std::move(out));
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& line) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!cut_) {
      // With a limit of 4, "abc" pending and "def" arriving, room is 1: "abcd" is kept and the
      // line is marked cut. Further pieces are then dropped until a line feed lets emit reset the
      // mark.
      const std::size_t room = max_ - std::min(max_, pending_.size());
      pending_.append(piece.substr(0, room));
      if (piece.size() > room) cut_ = true;
    }
    if (nl == std::string_view::npos) return;
    emit(line);
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish(const std::function<void(std::string)>& line) {
  // A stream that was empty or ended in a line feed adds no extra empty line here.
  if (!pending_.empty() || cut_) emit(line);
}

asio::awaitable<bool> wait_unless_cancelled(const Clock& clock, std::stop_token cancel,
                                            std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel.stop_requested()) co_return false;
  const std::int64_t at = clock.steady_ms() + delay.count();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The timer never expires by itself; cancelling it is the signal. It is shared because the
  // posted handler may run after this coroutine has finished and must still find it alive.
  auto stopped = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The cancel may come on any thread; the timer is touched on its own.
  std::stop_callback on_cancel(cancel, [stopped, ex] { asio::post(ex, [stopped] { stopped->cancel(); }); });
  auto step = wait_until_steady(clock, at);
  auto cancelled = until_cancelled(stopped);
  (void)co_await (std::move(step) || std::move(cancelled));
  // The token decides, not which wait ended first, so a stop that coincides with the deadline
  // counts as cancelled.
  co_return !cancel.stop_requested();
}

asio::awaitable<void> run_codex(ChildRunner& children, CodexRequest request, CodexReporter report,
                                std::stop_token cancel, CodexRunOptions options) {
  if (!report({CodexRunStatus::running, std::string(kStarted), std::nullopt})) co_return;
  if (options.simulate) {
    co_await run_simulated(report, cancel, options);
    co_return;
  }
  if (cancel.stop_requested()) co_return;

  ChildSpec spec;
  spec.argv = codex_command_line(request, options.program);
  // Lines are taken as they come; nothing is kept whole.
  spec.output_cap = 0;
  spec.kill_scope = KillScope::Group;
  spec.stop = cancel;
  // One splitter per stream keeps half a line of diagnostics from joining a line of standard
  // output.
  LineSplitter out_lines, err_lines;
  auto on_out = [&](std::string line) {
    const std::string_view progress = codex_progress_text(line);
    report({CodexRunStatus::running, std::string(progress), std::move(line)});
  };
  auto on_err = [&](std::string line) { report({CodexRunStatus::running, "收到 Codex 诊断信息", std::move(line)}); };
  // This captures locals of the coroutine by reference; they stay alive while the child is awaited
  // below.
  spec.on_output = [&](ChildStream which, std::string_view bytes) {
    // Read in buffer-sized pieces, as the agent wrote them.
    while (!bytes.empty()) {
      const std::string_view piece = bytes.substr(0, kCodexReadBuffer);
      if (which == ChildStream::Out) out_lines.feed(piece, on_out);
      else err_lines.feed(piece, on_err);
      bytes.remove_prefix(piece.size());
    }
  };

  const ChildRun result = co_await children.run(std::move(spec));
  if (cancel.stop_requested()) co_return;
  if (!result) {
    const ChildError& e = result.error();
    if (e.kind == ChildFailure::Stopped) co_return;
    if (e.kind == ChildFailure::CouldNotStart) {
      report({CodexRunStatus::failed, "无法启动 Codex", e.message});
      co_return;
    }
  }
  // Flushed before the closing report, so the running report of an unfinished last line cannot
  // follow the done or failed one.
  out_lines.finish(on_out);
  err_lines.finish(on_err);
  if (cancel.stop_requested()) co_return;
  if (!result) {
    report({CodexRunStatus::failed, "Codex 运行失败", exit_status_text(result.error().result)});
    co_return;
  }
  report({CodexRunStatus::done, std::string(kDone), std::nullopt});
}

}  // namespace bv::agents
