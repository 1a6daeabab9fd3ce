// Detached coroutines that can still be stopped and awaited.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace bv {

namespace detail {
struct TaskState;
}

// Copyable: copies refer to the same task. Destroying a handle (or every
// copy) does not abort the task; it keeps running detached. A default-built
// handle refers to no task: abort() does nothing, finished() is true.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Emits terminal cancellation into the task, so its current (or next)
  // co_await ends with operation_aborted and the body unwinds. Asynchronous:
  // it takes effect on the task's own strand. Harmless when repeated or after
  // the end. An abort-caused operation_aborted is not reported as a failure.
  void abort();

  bool finished() const;

  // Waits until the body has ended (normally, by exception or aborted).
  // Never awaited from inside the task itself: that would wait forever.
  // Cancelling the joiner throws system_error(operation_aborted) in it and
  // leaves the task alone.
  boost::asio::awaitable<void> join();

  const std::string& name() const;

 private:
  friend TaskHandle spawn_task(boost::asio::any_io_executor, boost::asio::awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Runs `body` detached on a strand of `ex`, with its own cancellation signal.
// An exception escaping `body` is caught at the task boundary and written to
// stderr as one line "Brimvale 任务失败（name）：what"; it never terminates
// the process.
TaskHandle spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body, std::string name);

// One pass of a periodic task: an exception from `step` is written to stderr
// as one line "Brimvale 操作失败：what" and the task goes on, unless the task
// itself was cancelled, which ends it.
boost::asio::awaitable<void> guarded_step(boost::asio::awaitable<void> step);

}  // namespace bv
