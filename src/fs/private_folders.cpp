#include "fs/private_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "fs/atomic_write.hpp"

namespace bv {

namespace fs = std::filesystem;

namespace {

enum class Seen { kPrivate, kMissing, kRefused };

// One folder, its symbolic links followed.
Seen judge(const fs::path& folder, Error& why) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    // A link to nothing yet is not missing: its target may appear anywhere.
    struct stat link {};
    if ((err == ENOENT || err == ENOTDIR) && ::lstat(folder.c_str(), &link) != 0) return Seen::kMissing;
    why = Error("无法检查目录 " + folder.string() + "：" + os_error_text(err));
    return Seen::kRefused;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    why = Error("目录 " + folder.string() + " 不属于当前用户或 root");
    return Seen::kRefused;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = Error("目录 " + folder.string() + " 可被组或其他用户写入");
    return Seen::kRefused;
  }
  return Seen::kPrivate;
}

}  // namespace

Status check_private_folders(const fs::path& folder, const fs::path& top) {
  Error why;
  // As named, from the deepest folder that exists.
  fs::path deepest;
  for (fs::path p = folder;; p = p.parent_path()) {
    const Seen seen = judge(p, why);
    if (seen == Seen::kRefused) return why;
    if (seen == Seen::kPrivate && deepest.empty()) deepest = p;
    // Nothing there yet up to `top`: whoever may write above may create it.
    if ((p == top && !deepest.empty()) || p == p.parent_path()) break;
  }
  if (deepest.empty()) return ok_status();
  // As resolved: a link's target and the folders above it.
  std::error_code ec;
  const fs::path resolved = fs::canonical(deepest, ec);
  if (ec) return Error("无法检查目录 " + deepest.string() + "：" + ec.message());
  const fs::path resolved_top = fs::canonical(top, ec);
  for (fs::path p = resolved;; p = p.parent_path()) {
    if (judge(p, why) != Seen::kPrivate) {
      if (why.message.empty()) why = Error("无法检查目录 " + p.string() + "：" + os_error_text(ENOENT));
      return why;
    }
    if ((!ec && p == resolved_top) || p == p.parent_path()) break;
  }
  return ok_status();
}

}  // namespace bv
