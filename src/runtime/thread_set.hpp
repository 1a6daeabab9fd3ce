// Threads for jobs that last too long for a pool (a whole agent run), each
// with an owner that waits for it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace bv {

// Thread-safe. Jobs are not stopped here: whoever owns the set stops its
// jobs before it is destroyed.
class ThreadSet {
 public:
  ThreadSet() = default;
  // Waits for every job still running.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs f on a thread of its own; the threads of jobs already finished are
  // joined first, so they do not pile up. An exception escaping f is dropped:
  // such jobs report their own failures.
  void start(std::function<void()> f);

  // Waits for every job started so far. Never called from one of them.
  void join_all();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mu_;
  std::list<Entry> threads_;
};

}  // namespace bv
