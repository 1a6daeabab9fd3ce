// Whether a folder could be changed by anyone but the user: what decides if
// files found there may be trusted as the program's own.
#pragma once

#include <filesystem>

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

}  // namespace bv
