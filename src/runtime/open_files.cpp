/*
 * Changes only the soft value of RLIMIT_NOFILE, which needs no privilege; equal limits skip the
 * setrlimit call.
 */
#include "runtime/open_files.hpp"

#include <sys/resource.h>

namespace bv {

bool raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace bv
