/*
 * Runs a coroutine detached on its own strand and lets handles stop it or wait for it.
 * spawn_task() wraps the body in guarded(), which turns escaping exceptions into log lines; the
 * completion handler then calls mark_done(), which sets done and wakes joiners. Handles and the
 * running coroutine share one TaskState, so it outlives whichever goes first. guarded_step()
 * stands apart: it contains the failure of a single step inside a longer task.
 */
#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/wait_list.hpp"

namespace bv {

namespace detail {

struct TaskState : WaitCore {
  TaskState(boost::asio::any_io_executor ex, std::string n)
      : strand(boost::asio::make_strand(ex)), name(std::move(n)) {}

  // The body, its cancellation slot and every emit() run on this strand, as
  // Asio requires for cancellation signals.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // touched only on `strand`
  std::string name;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> done{false};  // also written under WaitCore::mutex for join()
};

namespace {

void report_failure(const std::string& name, const char* what) {
  log_line("Brimvale 任务失败（" + name + "）：" + what);
}

boost::asio::awaitable<void> guarded(boost::asio::awaitable<void> body, std::shared_ptr<TaskState> st) {
  try {
    co_await std::move(body);
  } catch (const boost::system::system_error& e) {
    // Only an operation_aborted that follows abort() is silent; the same code from an operation
    // the body cancelled itself is still logged as a failure.
    const bool aborted = e.code() == boost::asio::error::operation_aborted && st->abort_requested.load();
    if (!aborted) report_failure(st->name, e.what());
  } catch (const std::exception& e) {
    report_failure(st->name, e.what());
  } catch (...) {
    report_failure(st->name, "未知异常");
  }
}

void mark_done(TaskState& st) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    // Storing done and taking the list under one lock leaves a joiner two cases: it sees done, or
    // it is already on the list and gets woken. Waking waits for the unlock because complete()
    // must not run with a lock held.
    std::lock_guard lock(st.mutex);
    st.done.store(true, std::memory_order_release);
    woken = st.take_waiters();
  }
  wake_all(std::move(woken));
}

}  // namespace

}  // namespace detail

TaskHandle spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body, std::string name) {
  auto st = std::make_shared<detail::TaskState>(std::move(ex), std::move(name));
  // The handler's copy of st keeps the signal alive while its slot is bound, even with every
  // handle gone.
  boost::asio::co_spawn(st->strand, detail::guarded(std::move(body), st),
                        boost::asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                          // guarded() catches everything from the body; this
                          // only sees failures of the spawn machinery itself.
                          if (e) {
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& x) {
                              detail::report_failure(st->name, x.what());
                            } catch (...) {
                              detail::report_failure(st->name, "未知异常");
                            }
                          }
                          detail::mark_done(*st);
                        }));
  return TaskHandle(std::move(st));
}

void TaskHandle::abort() {
  if (!state_ || state_->done.load(std::memory_order_acquire)) return;
  // Set before the post, so guarded() sees it by the time the emit makes an await fail.
  state_->abort_requested.store(true);
  // Always posted, never dispatched: an abort from inside the task must not
  // emit while the body is running between two awaits.
  boost::asio::post(state_->strand, [st = state_] {
    // Checked again because the task may have ended while this was queued.
    if (!st->done.load(std::memory_order_acquire)) st->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(std::memory_order_acquire); }

boost::asio::awaitable<void> TaskHandle::join() {
  if (finished()) co_return;
  // The local copy keeps the state, and so raw, alive while suspended, even if the handle is
  // destroyed or reassigned.
  auto st = state_;
  auto* raw = st.get();
  co_await detail::async_wait_ready(
      st, [raw] { return raw->done.load(std::memory_order_relaxed); }, boost::asio::use_awaitable);
}

const std::string& TaskHandle::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

boost::asio::awaitable<void> guarded_step(boost::asio::awaitable<void> step) {
  // co_await is not allowed inside a catch block, so the exception is kept here and dealt with
  // afterwards. Anything not derived from std::exception passes straight to the caller.
  std::exception_ptr failed;
  std::string what;
  try {
    co_await std::move(step);
  } catch (const std::exception& e) {
    failed = std::current_exception();
    what = e.what();
  }
  if (!failed) co_return;
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failed);
  log_line("Brimvale 操作失败：" + what);
}

}  // namespace bv
