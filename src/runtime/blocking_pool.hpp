// Threads for file and process work that must never stall a network thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace bv {

// Thread-safe: run() may be awaited from any number of coroutines at once.
class BlockingPool {
 public:
  // At least one thread, even when asked for none.
  explicit BlockingPool(std::size_t threads);
  // Finishes every queued job (none after stop()), then joins the threads.
  // Jobs must not be submitted while it runs.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f on a pool thread and resumes the caller on its own executor with
  // f's result; an exception thrown by f is rethrown in the caller. Once
  // started, f runs to completion: cancellation of the caller takes effect at
  // its next co_await. A job the pool drops at stop() is not run: the caller
  // resumes with system_error(operation_aborted).
  //
  // Inside a coroutine, hand the job over in one form only: made as a named
  // local first, then moved in, as in
  //   auto job = [p = std::move(p)] { return use(*p); };
  //   co_await pool.run(std::move(job));
  // GCC 12 destroys a lambda made inside the co_await expression twice, which
  // releases whatever it owns (a shared_ptr, a unique_ptr) once too often.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "return a value, not a reference");
    // Both live in this coroutine frame, which stays put while suspended; the
    // post back to the caller orders the pool thread's writes before the
    // reads below.
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &f, &result, &error](auto handler) {
          // Keeps the caller's context running while the job does. The caller's
          // context may be destroyed as soon as this work count drops, so the
          // tracked executor is destroyed whole right after the hand-back, and
          // it drops the count after the rest of it (a strand, say) is gone.
          std::optional work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                 boost::asio::execution::outstanding_work.tracked));
          boost::asio::post(pool_, [this, f = std::move(f), &result, &error, handler = std::move(handler),
                                    work = std::move(work)]() mutable {
            try {
              if (stopped()) throw boost::system::system_error(boost::asio::error::operation_aborted);
              if constexpr (std::is_void_v<R>) {
                std::invoke(f);
                result = true;
              } else {
                result.emplace(std::invoke(f));
              }
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(*work, std::move(handler));
            work.reset();
          });
        },
        boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

  // Queues f on a pool thread without waiting for it; the destructor waits
  // for it like for every other job. An exception escaping f is dropped:
  // such jobs report their own failures. Dropped at stop(), f is destroyed
  // unrun.
  template <class F>
  void post(F f) {
    boost::asio::post(pool_, [this, f = std::move(f)]() mutable {
      try {
        if (!stopped()) std::invoke(f);
      } catch (...) {
      }
    });
  }

  // For a pool whose jobs may be given up (outbound fetches), never for one
  // whose jobs are saves. From now on, jobs not yet started are dropped, also
  // those submitted later; jobs under way see stop_token() requested and are
  // expected to end soon. Thread-safe; later calls do nothing.
  void stop();
  bool stopped() const { return stop_.stop_requested(); }
  // Requested by stop(); what a job hands to the work it waits on.
  std::stop_token stop_token() const { return stop_.get_token(); }

  std::size_t size() const { return threads_; }

 private:
  std::size_t threads_;
  std::stop_source stop_;
  boost::asio::thread_pool pool_;
};

}  // namespace bv
