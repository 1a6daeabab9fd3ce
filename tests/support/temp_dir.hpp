// A private temporary directory, removed with everything in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace bv::test {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer. The directory it
    // creates is accessible to its owner alone.
    std::string tmpl = (std::filesystem::temp_directory_path() / "brimvale-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away the directory's own permissions, which would stop remove_all from
    // listing or emptying it. Both calls take an error code, so a failed cleanup does not throw
    // from the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened gives an empty string, the same as an empty file.
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Names in `dir` that start with ".tmp".
inline std::vector<std::string> temp_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// Entries of `dir` whose names start with `prefix`.
inline std::vector<std::filesystem::path> entries_starting(const std::filesystem::path& dir,
                                                           const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // Advancing with an error code ends the loop on a read error and keeps the entries found so far,
  // where a plain ++ would throw.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  return out;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  // Keeps the nine rwx bits, so a result compares directly with a value such as 0755.
  return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

}  // namespace bv::test
