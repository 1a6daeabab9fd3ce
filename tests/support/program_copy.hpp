// Copies of the built program that claim another version, and the
// environment of a run on a virtual display, for tests of start-up and
// restart across versions.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace bv::test {

// Where `text` is stored NUL-ended in `bytes`, with the byte before it (a
// NUL at the start) taken by `keep_before`.
template <class KeepBefore>
std::vector<std::size_t> nul_ended_offsets(std::string_view bytes, std::string_view text, KeepBefore keep_before) {
  std::vector<std::size_t> out;
  const std::string needle = std::string(text) + '\0';
  for (std::size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1))
    if (keep_before(at > 0 ? bytes[at - 1] : '\0')) out.push_back(at);
  return out;
}

// Where `version` is stored in a program or module file as a text of its
// own: NUL-ended, and not the tail of a longer number. The program carries
// it several times, and so does the copy of its module inside it.
inline std::vector<std::size_t> version_text_offsets(std::string_view bytes, std::string_view version) {
  return nul_ended_offsets(bytes, version,
                           [](char before) { return !((before >= '0' && before <= '9') || before == '.'); });
}

// Copies `from` to `to` and replaces, in place through a shared mapping
// (the file is hundreds of megabytes in a sanitizer build), each offset that
// `find` names in the copy's bytes by `with`. Returns how many were replaced.
template <class Find>
std::size_t copy_patched(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view with,
                         Find&& find) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  const int fd = ::open(to.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(to));
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  char* bytes = static_cast<char*>(map);
  const std::vector<std::size_t> at = find(std::string_view(bytes, size));
  for (std::size_t a : at) std::memcpy(bytes + a, with.data(), with.size());
  ::munmap(map, size);
  return at.size();
}

// Copies `from` to `to` with every version text `old_version` replaced by
// `new_version` (of the same length), also in the module the program
// carries: the copy is the program of another release. Returns how many
// were replaced.
inline std::size_t copy_with_version(const std::filesystem::path& from, const std::filesystem::path& to,
                                     std::string_view old_version, std::string_view new_version) {
  if (old_version.size() != new_version.size()) return 0;
  return copy_patched(from, to, new_version,
                      [&](std::string_view bytes) { return version_text_offsets(bytes, old_version); });
}

// Copies `from` to `to` with every NUL-ended text that is exactly `old_text`
// (preceded by a NUL, so not the tail of a longer one) replaced by
// `new_text` of the same length. Returns how many were replaced.
inline std::size_t copy_with_text(const std::filesystem::path& from, const std::filesystem::path& to,
                                  std::string_view old_text, std::string_view new_text) {
  if (old_text.size() != new_text.size() || old_text.empty()) return 0;
  return copy_patched(from, to, new_text, [&](std::string_view all) {
    return nul_ended_offsets(all, old_text, [](char before) { return before == '\0'; });
  });
}

// A stand-in for the source tree the program was built from: a folder under
// /tmp whose "src" has a path as long as the real tree's, so a copy of the
// program made with program_from_stand_in takes its build tree's panel files
// (<top>/desktop-ui/dist) from here. Removed with what it holds.
class StandInSourceTree {
 public:
  StandInSourceTree() {
    const std::string real = std::string(BRIMVALE_SOURCE_DIR) + "/src";
    if (real.size() < std::string_view("/tmp/x/src").size()) return;
    std::random_device seed;
    std::mt19937 draw(seed());
    for (int attempt = 0; attempt < 100 && top_.empty(); ++attempt) {
      // "/tmp/" + name + "/src"; a long name is cut into folders.
      std::string name;
      const std::size_t length = real.size() - 9;
      for (std::size_t i = 0; i < length; ++i)
        name += (i % 200 == 199 && i + 1 < length) ? '/' : static_cast<char>('a' + draw() % 26);
      const std::filesystem::path first = "/tmp/" + name.substr(0, name.find('/'));
      if (::mkdir(first.c_str(), 0755) != 0) continue;
      first_ = first;
      top_ = "/tmp/" + name;
      std::filesystem::create_directories(top_ / "src");
    }
  }
  ~StandInSourceTree() {
    std::error_code ec;
    if (!first_.empty()) std::filesystem::remove_all(first_, ec);
  }
  StandInSourceTree(const StandInSourceTree&) = delete;
  StandInSourceTree& operator=(const StandInSourceTree&) = delete;

  // Empty when the real tree's path is too short to stand in for.
  const std::filesystem::path& top() const { return top_; }

  // A copy of the built program at `to` whose build tree is this one; the
  // number of texts replaced (at least one when it worked).
  std::size_t program_from_stand_in(const std::filesystem::path& to) const {
    return copy_with_text(BRIMVALE_EXE, to, std::string(BRIMVALE_SOURCE_DIR) + "/src", (top_ / "src").string());
  }

 private:
  std::filesystem::path first_, top_;
};

// The built program at `to`, as it is: a hard link where the file system
// allows one (the program is large), else a copy.
inline void place_program(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::error_code ec;
  std::filesystem::create_hard_link(BRIMVALE_EXE, to, ec);
  if (ec) std::filesystem::copy_file(BRIMVALE_EXE, to);
}

// The dynamic loader's record of a process, asked for with loader_log_env:
// the shell modules it loaded, one list per program image the process ran
// (an update restart replaces the image in the same process). A module
// loaded through a descriptor (a module file, or the program's own copy in
// an in-memory file) is named here "(through a descriptor)";
// shell_modules_mapped tells which file that was.
inline EnvList loader_log_env(const std::filesystem::path& prefix) {
  return {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", prefix.string()}};
}

inline std::vector<std::vector<std::string>> shell_modules_loaded(const std::filesystem::path& prefix, pid_t pid) {
  std::vector<std::vector<std::string>> out;
  const std::string log = read_file(prefix.string() + "." + std::to_string(pid));
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    start = end + 1;
    if (line.find("initialize program:") != std::string_view::npos) {
      out.emplace_back();
      continue;
    }
    const std::size_t file = line.find("file=");
    const std::size_t how = line.find(" [0];  dynamically loaded by ");
    if (file == std::string_view::npos || how == std::string_view::npos || how < file || out.empty()) continue;
    const std::string name(line.substr(file + 5, how - file - 5));
    if (name.starts_with("/proc/self/fd/")) out.back().push_back("(through a descriptor)");
    else if (name.find("libbrimvale-shell") != std::string::npos) out.back().push_back(name);
  }
  return out;
}

// The shell modules mapped into process `pid`, by the names its memory map
// gives them: the module file's path, or "/memfd:brimvale-shell (deleted)"
// for the program's own copy.
inline std::set<std::string> shell_modules_mapped(pid_t pid) {
  std::set<std::string> out;
  const std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
  std::size_t start = 0;
  while (start < maps.size()) {
    std::size_t end = maps.find('\n', start);
    if (end == std::string::npos) end = maps.size();
    const std::string line = maps.substr(start, end - start);
    if (const std::size_t slash = line.find('/'); slash != std::string::npos) {
      const std::string name = line.substr(slash);
      if (name.find("libbrimvale-shell") != std::string::npos || name.find("memfd:brimvale-shell") != std::string::npos)
        out.insert(name);
    }
    start = end + 1;
  }
  return out;
}

// What a start that went wrong prints: GLib's criticals, a signal, a
// sanitizer report.
inline bool shows_a_crash(const std::string& err) {
  for (const char* word : {"CRITICAL", "Segmentation", "Aborted", "AddressSanitizer", "runtime error:"})
    if (err.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace bv::test
