// Faults for the directory sync that follows an atomic write's rename: one
// that fails, and one that holds the writer in the middle of its save.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "fs/atomic_write.hpp"

namespace bv::test {

// Every directory sync fails with EIO while this lives.
class FailingDirectorySync {
 public:
  FailingDirectorySync() { set_directory_sync_for_tests(&fail); }
  ~FailingDirectorySync() { set_directory_sync_for_tests(nullptr); }
  FailingDirectorySync(const FailingDirectorySync&) = delete;
  FailingDirectorySync& operator=(const FailingDirectorySync&) = delete;

 private:
  static int fail(int) {
    errno = EIO;
    return -1;
  }
};

// Syncs of one directory wait until release() (or the end of this object);
// those of other directories run as usual. One at a time per process.
class HeldDirectorySync {
 public:
  explicit HeldDirectorySync(const std::filesystem::path& dir) {
    struct stat st {};
    ::stat(dir.c_str(), &st);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    current() = this;
    set_directory_sync_for_tests(&sync);
  }
  ~HeldDirectorySync() {
    release();
    set_directory_sync_for_tests(nullptr);
    // A writer may still be inside sync(); it only touches this object
    // under the lock, and it is free to go once released.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ == 0; });
    current() = nullptr;
  }
  HeldDirectorySync(const HeldDirectorySync&) = delete;
  HeldDirectorySync& operator=(const HeldDirectorySync&) = delete;

  // Whether a writer reached the held sync within `limit`.
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static HeldDirectorySync*& current() {
    static HeldDirectorySync* c = nullptr;
    return c;
  }
  static int sync(int fd) {
    HeldDirectorySync* self = current();
    struct stat st {};
    if (self && ::fstat(fd, &st) == 0 && st.st_dev == self->dev_ && st.st_ino == self->ino_) {
      std::unique_lock lock(self->mu_);
      ++self->held_;
      ++self->inside_;
      self->cv_.notify_all();
      self->cv_.wait(lock, [&] { return self->released_; });
      --self->inside_;
      self->cv_.notify_all();
    }
    return ::fsync(fd);
  }

  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  int inside_ = 0;
  bool released_ = false;
};

}  // namespace bv::test
