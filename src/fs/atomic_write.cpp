/*
 * Replaces files by writing a temporary file in the same directory, syncing it and renaming it
 * over the target, and supplies the steps for this: private directories, exclusive temporary
 * files, complete writes and directory syncs. The steps report failure through errno, so callers
 * read it before another system call can change it. A save that was cut short leaves a file with a
 * recognisable name, which the clean-up walk finds by the same name pattern.
 */
#include "fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "fs/descriptor.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace bv {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return std::strerror(err); }

// Works upwards until it meets an existing directory, then creates downwards: for "/a/b/c" with
// only "/a" present it makes "/a/b", then "/a/b/c". An empty path, the parent of a bare relative
// name, counts as present.
Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return ok_status();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok_status();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Status parent = create_private_dirs(dir.parent_path()); !parent) return parent;
  }
  // EEXIST is no failure, since another process may have made the directory in between. The check
  // after it catches a plain file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(os_error_text(errno));
  if (!fs::is_directory(dir, ec)) return Error(os_error_text(ENOTDIR));
  return ok_status();
}

namespace {

std::string random_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator for each thread, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are included: 0 to 61 covers the 62 characters and leaves out the terminating NUL.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int k = 0; k < 6; ++k) name += kAlphabet[pick(rng)];
  return name;
}

int retry_eintr(int (*fn)(int), int fd) {
  int r;
  do r = fn(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

// Null stands for the real fsync. Atomic, so it can be swapped while another thread saves.
std::atomic<DirectorySyncFn> directory_sync{nullptr};

}  // namespace

void set_directory_sync_for_tests(DirectorySyncFn sync) { directory_sync.store(sync); }

int fsync_retrying(int fd) { return retry_eintr(::fsync, fd); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the view shrinks by what was taken and the rest is
    // tried again.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // Never for a file with room; taken as a failed write, not a loop.
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

TempFile create_temp_file(const fs::path& dir) {
  TempFile out;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    out.path = dir / random_name();
    out.fd.reset(::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Only a taken name is worth another draw; any other error would come back. errno is still
    // that of open here, because resetting an empty descriptor closes nothing.
    if (out.fd || errno != EEXIST) break;
  }
  return out;
}

std::optional<std::string> sync_directory(const fs::path& dir) {
  const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return os_error_text(errno);
  DirectorySyncFn sync = directory_sync.load();
  const int r = retry_eintr(sync ? sync : ::fsync, dfd.get());
  if (r != 0) return os_error_text(errno);
  return std::nullopt;
}

bool is_atomic_write_temp_name(std::string_view name) {
  // Four characters of ".tmp" and six drawn ones. This must change together with random_name, or
  // leftovers are no longer recognised.
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4))
    if (!is_ascii_alnum(c)) return false;
  return true;
}

std::size_t remove_leftover_temp_files(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // An error in the walk ends it early; the count so far is still returned.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!is_atomic_write_temp_name(entry.path().filename().native())) continue;
    std::error_code type_ec;
    // symlink_status: a link of that name is not ours to judge.
    if (!fs::is_regular_file(entry.symlink_status(type_ec)) || type_ec) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status write_file_atomically(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  // Refuses an empty path, the root and a path with a trailing slash, none of which names a file
  // to replace.
  if (target.empty() || !target.has_filename() || target == target.root_path()) return Error("路径缺少父目录");
  fs::path dir = target.parent_path();
  // A bare file name has no parent part. The temporary file must be in the target's own directory,
  // because rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  if (options.create_parent) {
    if (Status made = create_private_dirs(dir); !made) return made;
  }

  TempFile temp = create_temp_file(dir);
  if (!temp.fd) {
    // Here errno still comes from the last open; EEXIST means that all 65536 draws hit taken
    // names.
    if (errno == EEXIST) return Error("too many temporary files exist at path \"" + dir.string() + "\"");
    return Error(os_error_text(errno) + " at path \"" + temp.path.string() + "\"");
  }
  const int fd = temp.fd.get();
  const fs::path& tmp = temp.path;

  // The error text is taken before the unlink can change errno.
  auto fail = [&](std::string text) {
    ::unlink(tmp.c_str());
    return Status(Error(std::move(text)));
  };
  // The umask may have narrowed the mode; the file must be exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(os_error_text(errno));
  if (!write_all(fd, bytes)) return fail(os_error_text(errno));
  // The data must reach the disk before the rename; otherwise a power cut could leave the target's
  // name on an incomplete file.
  if (fsync_retrying(fd) != 0) return fail(os_error_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(std::string(options.rename_error_prefix) + os_error_text(errno));
  // The temporary name is gone after the rename, so fail must not be used from here on.
  temp.fd.reset();

  // Without this a power cut can bring back the old directory entry. The
  // rename already made the new file what every reader sees, so failing here
  // would make callers drop a change that is on disk.
  if (std::optional<std::string> failed = sync_directory(dir))
    log_line("Brimvale 同步目录失败（" + dir.string() + "）：" + *failed);
  return ok_status();
}

}  // namespace bv
