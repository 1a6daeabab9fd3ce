/*
 * Checks the way from a served manifest to an update plan: fetching under a size limit, scanning
 * the panel directory, choosing the update mode, and the failures of the fetch that joins these
 * steps. The mode table runs on an inventory built by hand, while the fetch tests talk to a local
 * HttpTestServer. Error texts are compared literally, so rewording a message in the updater means
 * changing the tables here as well.
 */
#include <gtest/gtest.h>

#include "update/plan.hpp"
#include "update_support.hpp"

using namespace bv;
using bv::test::HttpTestServer;
using bv::test::ScriptedReply;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;

TEST(UpdateFetch, HttpGetOutcomes) {
  HttpTestServer server;
  HttpClient client(update_http_config());
  // The expected refusals below spell this limit out as 1 MB, so number and text have to change
  // together.
  const std::uint64_t limit = 1'048'576;
  server.route("/ok", {200, {}, "body"});
  server.route("/missing", {404, {}, "nope"});
  server.route("/broken", {500, {}, ""});
  // One byte over the limit, sent in the default mode and again with NoLength; both must end in
  // the same message. The "/exact" body has precisely `limit` bytes and must pass, which makes the
  // limit inclusive.
  server.route("/declared", {200, {}, std::string(limit + 1, 'x')});
  server.route("/undeclared", {200, {}, std::string(limit + 1, 'x'), ScriptedReply::Mode::NoLength});
  server.route("/exact", {200, {}, std::string(limit, 'x'), ScriptedReply::Mode::NoLength});

  EXPECT_EQ(*ota_http_get(client, server.url("/ok"), limit), "body");
  EXPECT_EQ(ota_http_get(client, server.url("/exact"), limit)->size(), limit);
  struct Case {
    std::string url, chain;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/m.json";
  // The last row expects a refusal because of the address itself: plain http is accepted for the
  // loopback server above but not for example.com, so no reply is involved.
  const Case cases[] = {
      {server.url("/missing"), "HTTP 404"},
      {server.url("/broken"), "HTTP 500"},
      {server.url("/declared"), "响应超过限制（1 MB）"},
      {server.url("/undeclared"), "响应超过限制（1 MB）"},
      {"http://example.com/m.json", "不允许的请求地址：http://example.com/m.json"},
  };
  for (const auto& c : cases) {
    auto r = ota_http_get(client, c.url, limit);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().chain(), c.chain) << c.url;
  }
  // A refused connection is kept out of the table because only its outer message is fixed. The
  // cause beneath it is checked for presence, not wording.
  auto refused = ota_http_get(client, closed, limit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "请求 " + closed + " 失败");
  EXPECT_TRUE(refused.error().cause);
}

TEST(UpdateFetch, LoopbackAddresses) {
  // The host is compared as a whole, so "localhost.evil" fails, and so does 127.0.0.2. Letter case
  // is ignored in the host but not in the scheme, and a port, a path or "#" ends the host. An
  // address that appears only in the query does not count.
  const std::pair<const char*, bool> cases[] = {{"http://127.0.0.1:8080/m.json", true},
                                                {"https://LocalHost/m", true},
                                                {"http://[::1]:9/x", true},
                                                {"http://127.0.0.2/", false},
                                                {"HTTP://127.0.0.1/", false},
                                                {"http://localhost.evil/", false},
                                                {"https://example.com/?h=127.0.0.1", false},
                                                {"ftp://127.0.0.1/", false},
                                                {"http://127.0.0.1#x", true}};
  for (const auto& [url, want] : cases) EXPECT_EQ(is_loopback_url(url), want) << url;
}

TEST(UpdateFetch, PanelScanSkipsLinksAndFinderFiles) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  test::write_file(dir / "index.html", "i");
  test::write_file(dir / "a/b/c.js", "cc");
  test::write_file(dir / ".DS_Store", "x");
  test::write_file(dir / "a/._c.js", "x");
  // The link points at a regular file that is itself listed, so its absence from the result can
  // only come from it being a link.
  fs::create_symlink(dir / "index.html", dir / "link.html");
  auto inv = scan_panel_files(dir.path());
  ASSERT_TRUE(inv);
  // The whole map is compared, so a surplus entry fails as well as a missing one. Keys are
  // relative to the scanned directory with forward slashes, and values hold size and digest: "cc"
  // gives 2.
  EXPECT_EQ(*inv, (PanelInventory{{"a/b/c.js", {2, sha256_hex("cc")}}, {"index.html", {1, sha256_hex("i")}}}));
}

// The plan's decision table, on a hand-made inventory.
TEST(UpdatePlanning, ModeTable) {
  const std::string prog = sha256_hex("program A"), target = sha256_hex("program B");
  const std::string key(update_platform_key());
  // Size and digest both come from the bytes, so `ui("index.html", "index")` has size 5 and equals
  // the installed entry below, which makes it an unchanged file.
  auto ui = [](const std::string& p, const std::string& bytes) {
    return UiFileEntry{p, bytes.size(), sha256_hex(bytes), std::nullopt};
  };
  InstalledInventory installed{"0.2.8", "/opt/brimvale", prog, {{"index.html", {5, sha256_hex("index")}}}};

  // `change` edits a fresh base manifest. The byte columns are tied together: saved is full minus
  // download, as in 1005 - 40 = 965.
  struct Case {
    const char* name;
    std::function<void(OtaManifest&)> change;
    UpdateMode mode;
    std::uint64_t download, full, saved, changed, total;
    bool restart, reload;
  };
  // On its own this manifest asks for nothing: its one panel file is already installed and it has
  // no platform entries.
  auto base = [&] {
    OtaManifest m;
    m.schema = 1;
    m.version = "0.3.0";
    m.uiVersion = "0.3.0";
    m.uiFiles = {ui("index.html", "index")};
    return m;
  };
  // No fullPackageSize is set here, so the expected full size is the binary plus the panel files:
  // 1000 + 5 = 1005. The "program matches already" row does set it, and its 500 is then taken as
  // it stands.
  PlatformEntry with_patch;
  with_patch.binarySha256 = target;
  with_patch.binarySize = 1000;
  with_patch.patches = {PatchEntry{"", prog, std::string(64, 'c'), 40, "p.bin"}};
  with_patch.fallbackUrl = "https://example.com/full.tar.gz";

  // The total is the number of panel files in the manifest, plus one when the program has to
  // change. That is why the delta rows expect 1 changed of 2 although their only panel file is
  // untouched.
  const Case cases[] = {
      {"same version", [](OtaManifest& m) { m.version = "0.2.8"; }, UpdateMode::none, 0, 0, 0, 0, 1, false, false},
      {"nothing differs", [](OtaManifest&) {}, UpdateMode::none, 0, 0, 0, 0, 1, false, false},
      {"panel file changed",
       [&](OtaManifest& m) {
         // "index2" has 6 bytes and "js" has 2, so 8 are downloaded. With no program part, the
         // full size is 8 too and nothing is saved.
         m.uiFiles = {ui("index.html", "index2"), ui("new.js", "js")};
       },
       UpdateMode::ui_delta, 8, 8, 0, 2, 2, false, true},
      {"extra local file only",
       [&](OtaManifest& m) {
         // The installed index.html is no longer listed. It adds nothing to the counts; only the 1
         // byte of other.html does.
         m.uiFiles = {};
         m.uiFiles.push_back(ui("other.html", "o"));
       },
       UpdateMode::ui_delta, 1, 1, 0, 1, 1, false, true},
      {"program matches already",
       [&](OtaManifest& m) {
         PlatformEntry p;
         p.binarySha256 = prog;
         p.fullPackageSize = 500;
         m.platforms[key] = p;
         m.uiFiles = {ui("index.html", "index2")};
       },
       UpdateMode::ui_delta, 6, 500, 494, 1, 1, false, true},
      {"delta by digest", [&](OtaManifest& m) { m.platforms[key] = with_patch; }, UpdateMode::binary_delta, 40, 1005,
       965, 1, 2, true, false},
      {"delta by version",
       [&](OtaManifest& m) {
         // The first delta starts from 0.2.7 and must be passed over although it is smaller. The
         // second fits the installed 0.2.8, hence 50 bytes and not 40.
         auto p = with_patch;
         p.patches = {PatchEntry{"0.2.7", "", std::string(64, 'c'), 40, "x"},
                      PatchEntry{"0.2.8", "", std::string(64, 'd'), 50, "y"}};
         m.platforms[key] = p;
       },
       UpdateMode::binary_delta, 50, 1005, 955, 1, 2, true, false},
      {"no delta fits",
       [&](OtaManifest& m) {
         // A source digest that differs from the installed program rules the only delta out, so
         // the whole 1005 bytes are downloaded and nothing is saved.
         auto p = with_patch;
         p.patches[0].fromSha256 = std::string(64, 'e');
         m.platforms[key] = p;
       },
       UpdateMode::full_fallback, 1005, 1005, 0, 1, 2, true, false},
      {"only another platform", [&](OtaManifest& m) { m.platforms["macos-x86_64"] = with_patch; },
       UpdateMode::full_fallback, 5, 5, 0, 1, 2, true, false},
  };
  for (const auto& c : cases) {
    OtaManifest m = base();
    c.change(m);
    UpdatePlan p = plan_update(m, installed);
    EXPECT_EQ(p.mode, c.mode) << c.name;
    EXPECT_EQ(p.download_bytes, c.download) << c.name;
    EXPECT_EQ(p.full_bytes, c.full) << c.name;
    EXPECT_EQ(p.saved_bytes, c.saved) << c.name;
    EXPECT_EQ(p.changed_count, c.changed) << c.name;
    EXPECT_EQ(p.total_count, c.total) << c.name;
    EXPECT_EQ(p.restart_required, c.restart) << c.name;
    EXPECT_EQ(p.reload_required, c.reload) << c.name;
    EXPECT_EQ(p.selected_patch.has_value(), c.mode == UpdateMode::binary_delta) << c.name;
    // A link is expected only if the manifest has an entry for this platform. The last row is a
    // full_fallback without one, since its entry sits under another key.
    bool shows_fallback =
        (c.mode == UpdateMode::binary_delta || c.mode == UpdateMode::full_fallback) && m.platforms.contains(key);
    EXPECT_EQ(p.fallback_url.has_value(), shows_fallback) << c.name;
    EXPECT_EQ(p.program_path, "/opt/brimvale") << c.name;
  }

  // A fallback link that is not HTTPS is never passed on.
  OtaManifest m = base();
  auto p = with_patch;
  // Without deltas the plan falls to full_fallback, a mode that does show a link when it has a
  // usable one. The missing link therefore depends on the scheme, not on the mode.
  p.patches.clear();
  p.fallbackUrl = "javascript:alert(1)";
  m.platforms[key] = p;
  UpdatePlan plan = plan_update(m, installed);
  EXPECT_EQ(plan.mode, UpdateMode::full_fallback);
  EXPECT_FALSE(plan.fallback_url);
}

TEST(UpdateFetch, ManifestFetchFailures) {
  HttpTestServer server;
  HttpClient client(update_http_config());
  TempDir dir;
  test::write_file(dir / "program", "program A");
  server.route("/bad.json", {200, {}, "{\"schema\":1,"});
  server.route("/v2.json", {200, {}, R"({"schema":2,"version":"1.0.0","uiVersion":"1","uiBaseUrl":""})"});
  server.route("/ok.json", {200, {}, R"({"schema":1,"version":"1.0.0","uiVersion":"1","uiBaseUrl":""})"});

  // Runs the whole fetch with replaceable inputs. An empty `program` stands for a path lookup that
  // fails, which is the default, so rows that stop earlier need not supply one.
  auto fetch_of = [&](std::string url, bool network = true, std::filesystem::path program = {}) {
    ManifestFetch f;
    f.url = std::move(url);
    f.client = &client;
    f.network_updates_enabled = network;
    f.current_version = [] { return std::string("0.2.8"); };
    f.program_path = [&, program]() -> Result<fs::path> {
      if (program.empty()) return Error("无法获取当前可执行文件路径");
      return program;
    };
    // This directory is never created, so the installed panel inventory has no files.
    f.panel_root = [&] { return dir / "no-panel"; };
    return fetch_ota_manifest(f);
  };
  struct Case {
    std::string url;
    bool network;
    fs::path program;
    std::string message;
  };
  // The rows follow the order of the checks. The network switch stops example.com but not the
  // loopback server: "/ok.json" with the switch off gets as far as the program path. A 404 for the
  // manifest also has its own wording, unlike the bare "HTTP 404" of ota_http_get.
  const Case cases[] = {
      {"ftp://x/m.json", true, {}, "OTA 清单地址不被允许：ftp://x/m.json"},
      {"https://example.com/m.json", false, {}, "离线模式：未启用联网更新检查"},
      {server.url("/absent.json"), true, {}, "线上暂未发布更新清单（HTTP 404）"},
      {server.url("/bad.json"), true, {}, "OTA 清单 JSON 解析失败"},
      {server.url("/v2.json"), true, {}, "不支持的 OTA 清单版本 2"},
      {server.url("/ok.json"), false, {}, "无法获取当前可执行文件路径"},
      {server.url("/ok.json"), true, dir / "absent", "无法读取当前程序 " + (dir / "absent").string()},
  };
  for (const auto& c : cases) {
    auto r = fetch_of(c.url, c.network, c.program);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.message) << c.url;
  }
  auto ok = fetch_of(server.url("/ok.json"), false, dir / "program");
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->mode, UpdateMode::none);  // no panel files, no program part
}

}  // namespace
