// A whole update of the real program on loopback: a fake release server on
// 127.0.0.1 offers program B (the next release: a copy of the built program
// with another version and bytes added) as a BSDIFF40 delta; the running
// program checks, applies, stages, and restarts into B on the same port. Runs on a virtual X display, because
// only the desktop application restarts; skipped without Xvfb.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "json/write.hpp"
#include "runtime/platform_words.hpp"
#include "support/http_call.hpp"
#include "support/http_test_server.hpp"
#include "support/program.hpp"
#include "support/program_copy.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"
#include "update/digest.hpp"
#include "update/paths.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Doc = nlohmann::json;

void put_offt(std::string& out, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
}

// bzip2 of `size` bytes that are zero but for `changes` (offset, byte),
// followed by `tail`, fed a piece at a time.
std::string bzip2_stream(std::uint64_t size, const std::map<std::uint64_t, char>& changes, const std::string& tail) {
  bz_stream s{};
  EXPECT_EQ(BZ2_bzCompressInit(&s, 9, 0, 0), BZ_OK);
  std::string piece(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  auto pump = [&](const char* data, std::size_t len, int action) {
    s.next_in = const_cast<char*>(data);
    s.avail_in = static_cast<unsigned>(len);
    for (;;) {
      s.next_out = buf;
      s.avail_out = sizeof buf;
      int rc = BZ2_bzCompress(&s, action);
      out.append(buf, sizeof buf - s.avail_out);
      if (action == BZ_FINISH ? rc == BZ_STREAM_END : s.avail_in == 0) break;
    }
  };
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, piece.size()));
    std::fill(piece.begin(), piece.end(), '\0');
    for (auto c = changes.lower_bound(at); c != changes.end() && c->first < at + n; ++c)
      piece[c->first - at] = c->second;
    pump(piece.data(), n, BZ_RUN);
    at += n;
  }
  pump(tail.data(), tail.size(), BZ_RUN);
  pump(nullptr, 0, BZ_FINISH);
  BZ2_bzCompressEnd(&s);
  return out;
}

// The delta from A to B, where B is A with the bytes at `changes` changed
// and `tail` added. The bsdiff tool needs minutes and gigabytes for a
// program this size, so it is assembled here: one control triple (add the
// differences to A, then the tail), the format the patcher reads.
std::string change_delta(std::uint64_t old_size, const std::map<std::uint64_t, char>& changes,
                         const std::string& tail) {
  std::string control;
  put_offt(control, old_size);
  put_offt(control, tail.size());
  put_offt(control, 0);
  std::string c = bzip2_stream(0, {}, control), d = bzip2_stream(old_size, changes, ""), e = bzip2_stream(0, {}, tail);
  std::string out = "BSDIFF40";
  put_offt(out, c.size());
  put_offt(out, d.size());
  put_offt(out, old_size + tail.size());
  return out + c + d + e;
}

std::optional<Doc> get_json(std::uint16_t port, const std::string& method, const std::string& target) {
  try {
    auto r = test::http_call(port, method, target);
    if (r.status != 200) return Doc{{"status", r.status}, {"body", r.body}};
    return Doc::parse(r.body);
  } catch (...) {
    return std::nullopt;
  }
}

TEST(WholeUpdate, CheckApplyStageAndRestartIntoTheNewProgram) {
  std::optional<fs::path> xvfb = test::find_tool("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  TempDir dir;
  test::VirtualDisplay display;
  ASSERT_TRUE(display.start(dir, *xvfb)) << test::read_file(dir / "xvfb.log");
  test::make_desktop_dirs(dir);
  for (const char* d : {"bin", "data/ota"}) fs::create_directories(dir / d);

  // Program A is a copy of the built program, installed with its module
  // beside it. B is the next release: A with its version texts (also those
  // of the module it carries) saying 0.3.0, and bytes added. A's module
  // stays beside B after the update.
  const fs::path program = dir / "bin/brimvale";
  fs::copy_file(BRIMVALE_EXE, program);
  fs::copy_file(BRIMVALE_SHELL_MODULE, dir / "bin/libbrimvale-shell.so");
  const std::string next_version = "0.3.0";
  const std::string tail = "\nbrimvale program B\n";
  std::string b = test::read_file(program);
  const std::uint64_t a_size = b.size();
  const std::string a_digest = sha256_hex(b);
  const std::vector<std::size_t> version_at = test::version_text_offsets(b, kAppVersion);
  ASSERT_GE(version_at.size(), 4u);
  std::map<std::uint64_t, char> changes;
  for (std::size_t at : version_at)
    for (std::size_t k = 0; k < next_version.size(); ++k) {
      const char d =
          static_cast<char>(static_cast<unsigned char>(next_version[k]) - static_cast<unsigned char>(b[at + k]));
      if (d != 0) changes[at + k] = d;
      b[at + k] = next_version[k];
    }
  b += tail;
  const std::string b_digest = sha256_hex(b);
  std::string().swap(b);  // hundreds of megabytes in a sanitizer build
  const std::string delta = change_delta(a_size, changes, tail);
  const std::string page = "<!doctype html><title>panel after the update</title>";

  test::HttpTestServer server;
  bv::json::Json m = {{"schema", 1},
                      {"version", next_version},
                      {"uiVersion", next_version},
                      {"uiBaseUrl", server.url("/rel/")},
                      {"uiFiles", {{{"path", "index.html"}, {"size", page.size()}, {"sha256", sha256_hex(page)}}}}};
  m["platforms"][std::string(update_platform_key())] = {{"binarySha256", b_digest},
                                                        {"binarySize", a_size + tail.size()},
                                                        {"patches",
                                                         {{{"fromSha256", a_digest},
                                                           {"patchSha256", sha256_hex(delta)},
                                                           {"patchSize", delta.size()},
                                                           {"patchUrl", "delta.bin"}}}}};
  server.route("/rel/manifest.json", {200, {}, bv::json::write(m)});
  server.route("/rel/index.html", {200, {}, page});
  server.route("/rel/delta.bin", {200, {}, delta});
  // The checks in this test are the user's: the automatic one stays off.
  test::write_file(dir / "data/ota/config.json", R"({"autoCheck":false})");

  const std::uint16_t port = test::free_port();
  const fs::path loader_log = dir / "app.ld";
  test::EnvList env = test::desktop_env(dir, display, port);
  for (auto& e : test::loader_log_env(loader_log)) env.push_back(e);
  env.emplace_back("BRIMVALE_OTA_URL", server.url("/rel/manifest.json"));
  test::Child app = test::start_program(dir, program.string(), {}, env, "app");
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      if (test::wait_for(pid, 10s) < 0) ::kill(pid, SIGKILL), test::wait_for(pid, 5s);
    }
  } stop{app.pid};

  auto wait_status = [&](const std::function<bool(const Doc&)>& want, std::chrono::seconds limit) {
    std::optional<Doc> last;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      last = get_json(port, "GET", "/api/ota/status");
      if (last && want(*last)) return *last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "status did not get there; last: " << (last ? last->dump() : "(none)") << "\n"
                  << test::read_file(app.stderr_path);
    return last.value_or(Doc::object());
  };
  wait_status([](const Doc& s) { return s.value("phase", "") == "idle"; }, 60s);

  auto checked = get_json(port, "POST", "/api/ota/check");
  ASSERT_TRUE(checked);
  ASSERT_EQ((*checked)["phase"], "available") << checked->dump();
  EXPECT_EQ((*checked)["mode"], "binary_delta");
  EXPECT_EQ((*checked)["restartRequired"], true);

  auto applied = get_json(port, "POST", "/api/ota/apply");
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)["phase"], "downloading") << applied->dump();
  Doc ready = wait_status(
      [](const Doc& s) { return s.value("phase", "") == "ready" || s.value("phase", "") == "error"; }, 180s);
  ASSERT_EQ(ready["phase"], "ready") << ready.dump();
  EXPECT_EQ(test::http_call(port, "GET", "/").body, page);
  EXPECT_TRUE(fs::exists(dir / "data/ota/staged/staged.json"));
  EXPECT_EQ(fs::file_size(program), a_size);  // the running program's file is replaced only at restart

  EXPECT_EQ(test::shell_modules_mapped(app.pid), std::set<std::string>{(dir / "bin/libbrimvale-shell.so").string()});

  auto restarting = get_json(port, "POST", "/api/ota/restart");
  ASSERT_TRUE(restarting);
  EXPECT_EQ(*restarting, (Doc{{"ok", true}, {"restarting", true}})) << restarting->dump();

  // The same process image is replaced by B, which answers on the same port
  // with its own version, under the same display.
  const auto asked = std::chrono::steady_clock::now();
  bool restarted = false;
  for (auto until = asked + 10s; !restarted && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    auto health = get_json(port, "GET", "/api/health");
    restarted = health && health->value("version", "") == next_version;
  }
  ASSERT_TRUE(restarted) << test::read_file(app.stderr_path);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid) + "/exe", ec), program);
  auto st = get_json(port, "GET", "/api/ota/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->value("phase", ""), "idle") << st->dump();
  // A loaded the module beside it; B refused that one unopened and loaded
  // the copy it carries, and only that.
  using Images = std::vector<std::vector<std::string>>;
  EXPECT_EQ(test::shell_modules_loaded(loader_log, app.pid),
            (Images{{"(through a descriptor)"}, {"(through a descriptor)"}}));
  EXPECT_EQ(test::shell_modules_mapped(app.pid), std::set<std::string>{"/memfd:brimvale-shell (deleted)"});
  const std::string err = test::read_file(app.stderr_path);
  EXPECT_FALSE(test::shows_a_crash(err)) << err;
  EXPECT_EQ(err.find("无法加载桌面组件"), std::string::npos) << err;
  EXPECT_EQ(fs::file_size(program), a_size + tail.size());
  EXPECT_EQ(sha256_hex(test::read_file(program)), b_digest);
  EXPECT_EQ(test::mode_of(program), 0755u);
  EXPECT_FALSE(fs::exists(dir / "data/ota/staged/staged.json"));
  EXPECT_FALSE(fs::exists(dir / "data/ota/staged/brimvale-panel.new"));
  // B serves the overlay that A installed.
  EXPECT_EQ(test::http_call(port, "GET", "/").body, page);
}

}  // namespace
