#include "runtime/blocking_pool.hpp"

#include <algorithm>

namespace bv {

BlockingPool::BlockingPool(std::size_t threads) : threads_(std::max<std::size_t>(threads, 1)), pool_(threads_) {}

// thread_pool's own destructor stops first and would drop queued jobs;
// join() without stop() waits for them.
BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::stop() { stop_.request_stop(); }

}  // namespace bv
