/*
 * Checks that the CPU and network thread counts follow the calling thread's affinity mask, up to a
 * cap.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "runtime/cpus.hpp"

namespace bv {
namespace {

TEST(Cpus, FollowTheAffinityMaskWithACap) {
  EXPECT_GE(usable_cpu_count(), 1u);
  EXPECT_LE(network_thread_count(), 8u);
  EXPECT_EQ(network_thread_count(1), 1u);
  // A thread pinned to one CPU sees one.
  unsigned pinned = 0, threads = 0;
  // Pinning affects only the calling thread, so a separate one leaves the test's own mask alone.
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    pinned = usable_cpu_count();
    threads = network_thread_count();
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(threads, 1u);
}

}  // namespace
}  // namespace bv
