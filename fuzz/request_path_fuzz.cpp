// Arbitrary request targets through what reads them before any handler:
// route matching, percent-decoding and the panel file service over a small
// panel folder. Properties: nothing crashes; captures are UTF-8 text;
// decoding never grows the text; a resolved file path stays relative without
// ".."; no answer carries a file from outside the panel folder, and no
// redirect starts with "//" (a browser would read a host there).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.hpp"
#include "runtime/text.hpp"
#include "server/http/panel_files.hpp"
#include "server/http/route_match.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "outside-the-panel-folder";

const char* const kPatterns[] = {
    "/api/health",
    "/api/todos",
    "/api/todos/{id}",
    "/api/codex/tasks/{id}/cancel",
    "/api/icons/app/{file}",
    "/api/custom-screens/{id}",
    "/api/custom-screens/{id}/preview",
    "/ws/glasses",
    "/ws/ui",
};

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

struct Fixture {
  std::vector<std::vector<std::string>> patterns;
  fs::path base;
  fs::path root;

  Fixture() {
    for (const char* p : kPatterns) patterns.push_back(bv::split_route_pattern(p));
    char dir[] = "/tmp/brimvale-path-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    base = dir;
    root = base / "panel";
    fs::create_directories(root / "assets");
    fs::create_directories(root / "sub" / "deeper");
    put(root / "index.html", "<!doctype html>");
    put(root / "assets" / "app.js", "js");
    put(root / "sub" / "page.html", "page");
    put(base / "secret.txt", kSecret);
    // A link out of the folder must count as missing.
    fs::create_symlink(base / "secret.txt", root / "out.txt");
    fs::create_directory_symlink(base, root / "up");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

bool carries_secret(bv::Response& r) {
  if (r.file && !bv::load_file_body(r)) return false;
  return r.body.find(kSecret) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  const std::string target(reinterpret_cast<const char*>(data), size);
  bv::Request request;
  request.method = "GET";
  request.target = target;
  const std::string_view path = request.path();

  if (auto m = bv::match_route_path(fx.patterns, path)) {
    if (m->route >= fx.patterns.size()) std::abort();
    for (const auto& [name, value] : m->params)
      if (!bv::is_valid_utf8(value)) std::abort();
  }

  for (bool plus : {false, true}) {
    const std::string decoded = bv::percent_decode(path, plus);
    if (decoded.size() > path.size()) std::abort();
    if (path.find('%') == std::string_view::npos && (!plus || path.find('+') == std::string_view::npos) &&
        decoded != path)
      std::abort();
  }

  if (auto rel = bv::panel_relative_path(path)) {
    if (rel->is_absolute()) std::abort();
    for (const fs::path& part : *rel)
      if (part == "..") std::abort();
  }

  for (const char* method : {"GET", "HEAD"}) {
    request.method = method;
    bv::Response r = bv::serve_panel_file(fx.root, request);
    if (carries_secret(r)) std::abort();
    const std::string_view location = r.header("location");
    if (location.starts_with("//") || location.starts_with("/\\")) std::abort();
  }
  return 0;
}
