// The fixed-grid periodic tick: deadlines on the grid of whole periods from
// the tick's start, read from a Clock and waited for on that clock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "runtime/clock.hpp"

namespace bv {

// Returns once `clock.steady_ms()` has reached `at_ms`: on an Asio timer for
// a clock that moves by itself, parked on the clock for one that moves only
// when told to. Cancelling the awaiting coroutine ends the wait with
// operation_aborted.
boost::asio::awaitable<void> wait_until_steady(const Clock& clock, std::int64_t at_ms);

// `clock` must outlive the tick and every wait on it.
class PeriodicTick {
 public:
  // The grid starts at the clock's reading now.
  PeriodicTick(const Clock& clock, std::chrono::milliseconds period);

  // Waits `delay`, then starts the grid again where the wait ended, so a late
  // wake-up moves the grid with it.
  boost::asio::awaitable<void> first_delay(std::chrono::milliseconds delay);

  // Waits for the next grid point after the one last waited for; the points
  // that passed while the caller was busy are skipped, not made up.
  boost::asio::awaitable<void> next();

  // The same grid for a loop that also waits on other things. take_due()
  // says whether the grid point after the one last taken has come and, when
  // it has, takes it along with any passed ones. wait_due() waits for that
  // point and takes nothing, so it may be waited for again after something
  // else ended the wait.
  bool take_due();
  boost::asio::awaitable<void> wait_due() const;

 private:
  const Clock& clock_;
  std::int64_t period_ms_;
  std::int64_t start_ms_;
  std::int64_t k_ = 0;  // the grid point last taken
};

}  // namespace bv
