// Whether a folder could be changed by anyone but the user: what decides if
// files found there may be trusted as the program's own.
#pragma once

#include <filesystem>
#include <functional>

#include "runtime/result.hpp"

namespace bv {

// Succeeds when `folder` and every folder above it up to `top` (an ancestor
// of `folder` or `folder` itself) is owned by the user or root and writable
// by neither group nor others; a sticky bit does not make up for such a write
// bit. Folders are judged by their targets, both as named and on their
// resolved path, so that a symbolic link cannot lead out to a folder others
// may write. A resolved path that does not reach `top` is checked up to the
// root. Parts of `folder` that do not exist yet are judged by the folder that
// would hold them: whoever may write that one may create them.
// Errors: "目录 <folder> 可被组或其他用户写入", "目录 <folder> 不属于当前用户或
// root", "无法检查目录 <folder>：<system text>".
Status check_private_folders(const std::filesystem::path& folder, const std::filesystem::path& top);

// Succeeds when what `path` names, its symbolic links followed, is owned by
// the user or root and writable by neither group nor others: a file that
// anyone else may change is as good as theirs. Where it leads is judged only
// by its owner and mode; the folders that hold it are the caller's concern.
// Errors: "文件 <path> 可被组或其他用户写入", "文件 <path> 不属于当前用户或
// root", "无法检查文件 <path>：<system text>"; for a folder the folder texts
// above.
Status check_private_file(const std::filesystem::path& path);

// The same for an open file, named `path` in the texts.
Status check_private_file(int fd, const std::filesystem::path& path);

// `folder` and everything under it by check_private_file, the first refusal
// in walking order. Links are judged by where they lead and not walked
// through; `judge_link` is then asked about each link (and `folder` itself,
// which may be reached through one) for the folders that hold its target.
Status check_private_tree(const std::filesystem::path& folder,
                          const std::function<Status(const std::filesystem::path&)>& judge_link);

}  // namespace bv
