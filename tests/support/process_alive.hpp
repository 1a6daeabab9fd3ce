// Whether a process still runs, read from /proc.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace bv::test {

// Running: there, and neither a zombie (Z) nor dead (X).
inline bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace bv::test
