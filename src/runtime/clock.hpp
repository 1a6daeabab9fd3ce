// Time comes from a Clock so that timers and time stamps are testable without
// waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace bv {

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
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms) : now_(start_ms) {}
  std::int64_t now_ms() const override { return now_.load(); }
  std::int64_t steady_ms() const override { return now_.load(); }
  void set(std::int64_t ms) { now_.store(ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace bv
