// Helpers of the updater tests: deltas made by Debian's bsdiff, manifests
// served from 127.0.0.1, and snapshots of directory trees.
#pragma once

#include <gtest/gtest.h>

#include <bzlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "json/json.hpp"
#include "json/write.hpp"
#include "support/child_runs.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "update/digest.hpp"
#include "update/paths.hpp"

namespace bv::test {

// The delta from `old_bytes` to `new_bytes` as the bsdiff tool writes it.
inline std::string make_bsdiff(const std::string& old_bytes, const std::string& new_bytes) {
  TempDir dir;
  write_file(dir / "old", old_bytes);
  write_file(dir / "new", new_bytes);
  ChildSpec spec;
  spec.argv = {"/usr/bin/bsdiff", (dir / "old").string(), (dir / "new").string(), (dir / "patch").string()};
  spec.timeout = std::chrono::seconds(60);
  auto r = run_child(spec);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().chain());
  return read_file(dir / "patch");
}

inline std::string bzip2_of(const std::string& bytes) {
  std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
  unsigned int len = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(bytes.data()),
                                    static_cast<unsigned int>(bytes.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(len);
  return out;
}

inline void put_offt(std::string& out, std::int64_t v) {
  std::uint64_t mag = v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
  for (int k = 0; k < 8; ++k) {
    auto b = static_cast<unsigned char>((mag >> (8 * k)) & 0xff);
    if (k == 7 && v < 0) b |= 0x80;
    out += static_cast<char>(b);
  }
}

struct Triple {
  std::int64_t add, extra, seek;
};

// A BSDIFF40 delta assembled by hand, for cases the bsdiff tool cannot make
// (it refuses empty files) and for crafted faults.
inline std::string make_patch(const std::vector<Triple>& control, const std::string& diff, const std::string& extra,
                              std::int64_t new_size) {
  std::string ctrl;
  for (const auto& t : control) {
    put_offt(ctrl, t.add);
    put_offt(ctrl, t.extra);
    put_offt(ctrl, t.seek);
  }
  std::string c = bzip2_of(ctrl), d = bzip2_of(diff), e = bzip2_of(extra);
  std::string out = "BSDIFF40";
  put_offt(out, static_cast<std::int64_t>(c.size()));
  put_offt(out, static_cast<std::int64_t>(d.size()));
  put_offt(out, new_size);
  return out + c + d + e;
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Every file below `root` with its content, and every directory (as "<dir>/").
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory()) out[rel + "/"] = "";
    else out[rel] = read_file(it->path());
  }
  return out;
}

inline json::Json ui_entry(const std::string& path, const std::string& bytes) {
  return {{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
}

}  // namespace bv::test
