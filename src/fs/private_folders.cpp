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

// The owner and mode rule on what stat found for `path`; folders and files
// are named as what they are.
Status judge_stat(const struct stat& st, const fs::path& path) {
  const std::string named = (S_ISDIR(st.st_mode) ? "目录 " : "文件 ") + path.string();
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Error(named + " 不属于当前用户或 root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error(named + " 可被组或其他用户写入");
  return ok_status();
}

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
  if (Status judged = judge_stat(st, folder); !judged) {
    why = judged.error();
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

Status check_private_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("无法检查文件 " + path.string() + "：" + os_error_text(errno));
  return judge_stat(st, path);
}

Status check_private_file(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error("无法检查文件 " + path.string() + "：" + os_error_text(errno));
  return judge_stat(st, path);
}

Status check_private_tree(const fs::path& folder, const std::function<Status(const fs::path&)>& judge_link) {
  if (Status s = check_private_file(folder); !s) return s;
  if (Status s = judge_link(folder); !s) return s;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (Status s = check_private_file(entry); !s) return s;
    if (it->is_symlink(ec) && !ec)
      if (Status s = judge_link(entry); !s) return s;
    if (ec) break;
  }
  if (ec) return Error("无法检查目录 " + folder.string() + "：" + ec.message());
  return ok_status();
}

}  // namespace bv
