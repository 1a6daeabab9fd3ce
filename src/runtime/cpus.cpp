/*
 * Sizes the network pool by the CPUs the scheduler lets the calling thread use.
 */
#include "runtime/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace bv {

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// std::clamp needs its low bound no greater than its high one, so a cap of 0 is treated as 1.
unsigned network_thread_count(unsigned cap) { return std::clamp(usable_cpu_count(), 1u, std::max(1u, cap)); }

}  // namespace bv
