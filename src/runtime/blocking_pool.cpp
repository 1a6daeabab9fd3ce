#include "runtime/blocking_pool.hpp"

#include <algorithm>

namespace bv {

BlockingPool::BlockingPool(std::size_t threads) : threads_(std::max<std::size_t>(threads, 1)), pool_(threads_) {}

// thread_pool's own destructor stops first and would drop queued jobs;
// join() without stop() waits for them.
BlockingPool::~BlockingPool() { pool_.join(); }

// Dropping first: a job that starts after the token was requested would
// only fail at its first fetch, but it should not start at all.
void BlockingPool::stop() {
  stopped_.store(true, std::memory_order_release);
  stop_.request_stop();
}

}  // namespace bv
