#include "runtime/clock.hpp"

#include <vector>

#include "runtime/wait_list.hpp"

namespace bv {

ManualClock::ManualClock(std::int64_t start_ms) : now_(start_ms), waits_(std::make_shared<detail::WaitCore>()) {}

ManualClock::~ManualClock() = default;

void ManualClock::set(std::int64_t ms) {
  now_.store(ms);
  wake();
}

void ManualClock::advance(std::int64_t ms) {
  now_.fetch_add(ms);
  wake();
}

void ManualClock::wake() {
  // Every waiter checks its own deadline again once it resumes; one not yet
  // reached parks anew. The reading is stored before the list is taken, so a
  // waiter parking meanwhile either sees it or is on the list.
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(waits_->mutex);
    woken = waits_->take_waiters();
  }
  detail::wake_all(std::move(woken));
}

}  // namespace bv
