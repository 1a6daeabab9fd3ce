#include "runtime/thread_set.hpp"

#include <utility>

namespace bv {

ThreadSet::~ThreadSet() { join_all(); }

void ThreadSet::start(std::function<void()> f) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // A finished job's thread only has its return left; joining it is quick.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.push_back(Entry{done, std::thread([f = std::move(f), done] {
                             try {
                               f();
                             } catch (...) {
                             }
                             done->store(true);
                           })});
}

void ThreadSet::join_all() {
  // Joined outside the lock, until none is left: a job may start another.
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      taken.swap(threads_);
    }
    for (Entry& e : taken) e.thread.join();
  }
}

}  // namespace bv
