// Time comes from a Clock so that timers and time stamps are testable without
// waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace bv {

namespace detail {
struct WaitCore;
}

// Wall-clock milliseconds since the Unix epoch.
inline std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, ms since the Unix epoch.
  virtual std::int64_t now_ms() const = 0;
  // Monotonic ms for expiries that must not follow changes of the wall clock.
  virtual std::int64_t steady_ms() const = 0;
  // Where waits for a monotonic reading park on a clock that moves only when
  // told to. None for a clock that moves by itself: its steady_ms() is
  // std::chrono::steady_clock's, and waits take an Asio timer.
  virtual std::shared_ptr<detail::WaitCore> steady_waits() const { return nullptr; }
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return bv::now_ms(); }
  std::int64_t steady_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  static const SystemClock& instance() {
    static const SystemClock c;
    return c;
  }
};

// A clock that moves only when told to; its monotonic reading moves with it.
// Moving it, from any thread, wakes the waits it has reached.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms);
  ~ManualClock() override;
  std::int64_t now_ms() const override { return now_.load(); }
  std::int64_t steady_ms() const override { return now_.load(); }
  std::shared_ptr<detail::WaitCore> steady_waits() const override { return waits_; }
  void set(std::int64_t ms);
  void advance(std::int64_t ms);

 private:
  void wake();
  std::atomic<std::int64_t> now_;
  std::shared_ptr<detail::WaitCore> waits_;
};

}  // namespace bv
