/*
 * Checks that ThreadSet waits for its jobs, both in join_all and in its destructor, by counting
 * completed runs in an atomic.
 */
#include "runtime/thread_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace bv {
namespace {

TEST(ThreadSet, JoinAllWaitsForEveryJobIncludingOnesStartedByJobs) {
  std::atomic<int> ran{0};
  ThreadSet set;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (int i = 0; i < 4; ++i) {
    set.start([&, gate] {
      gate.wait();
      // Started from inside a job: four outer and four inner jobs make the 8 expected below.
      set.start([&] { ++ran; });
      ++ran;
    });
  }
  go.set_value();
  set.join_all();
  EXPECT_EQ(ran.load(), 8);
}

TEST(ThreadSet, DestructorWaitsAndThrowingJobsAreDropped) {
  std::atomic<int> ran{0};
  {
    ThreadSet set;
    set.start([] { throw std::runtime_error("dropped"); });
    for (int i = 0; i < 3; ++i) set.start([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace bv
