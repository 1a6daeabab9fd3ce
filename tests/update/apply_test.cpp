/*
 * Drives an over-the-air update through check, download, staging and install against a local HTTP
 * server. The fixture builds an old program, a new one, the patch between them and a manifest
 * whose sizes and digests agree; tests then alter one part and look at the resulting status and
 * files. Routes hold the bytes given when they were set, so a change to the manifest or patch
 * counts only after serve() or serve_changed(). make_state() comes next, then the check, then the
 * apply, which needs the plan and permit that start_ota_apply hands out.
 */
#include <gtest/gtest.h>

#include "update/apply.hpp"
#include "update/check.hpp"
#include "update/staging.hpp"
#include "update_support.hpp"

using namespace bv;
using bv::test::HttpTestServer;
using bv::test::ScriptedReply;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;

// A release on a fake server: program A (installed) to program B through a
// bsdiff delta, one changed and one unchanged panel file.
struct UpdateRun : ::testing::Test {
  // Declared before the paths below, whose initialisers use it.
  TempDir dir;
  HttpTestServer server;
  fs::path data = dir / "data", program = dir / "bin/brimvale", builtin = dir / "builtin";
  // The literal is split because `E` is a hex digit and would otherwise be read as part of the
  // \x7f escape.
  std::string a =
      "\x7f"
      "ELF" +
      test::random_bytes(20'000, 11);
  std::string b, patch;
  const std::string index_v2 = "<html>v2</html>", app_js = "app();";
  json::Json manifest;
  // Moves only when a test advances it, so recorded check times can be compared exactly.
  ManualClock clock{1'700'000'000'000};
  // Put before the manifest's text when it is served (a repeated key).
  std::string raw_manifest_prefix;

  std::string keyname() const { return std::string(update_platform_key()); }

  void SetUp() override {
    // B is A with the byte at 1000 set and nine bytes appended, so the patch has to cover both a
    // change in place and growth, from 20,004 to 20,013 bytes.
    b = a;
    b[1000] = 'B';
    b += "program B";
    patch = test::make_bsdiff(a, b);
    fs::create_directories(program.parent_path());
    test::write_file(program, a);
    fs::create_directories(builtin);
    test::write_file(builtin / "index.html", "<html>v1</html>");
    test::write_file(builtin / "app.js", app_js);
    manifest = {{"schema", 1},
                {"version", "0.3.0"},
                {"notes", "  "},
                {"uiVersion", "0.3.0"},
                {"uiBaseUrl", server.url("/rel/")},
                {"uiFiles", {test::ui_entry("index.html", index_v2), test::ui_entry("app.js", app_js)}}};
    // Sizes and digests are computed from the bytes built above, so a case that alters those bytes
    // must also update these fields, or the update stops at the size or digest check. Despite its
    // leading slash, the patch address is served under /rel/.
    manifest["platforms"][std::string(update_platform_key())] = {{"binarySha256", sha256_hex(b)},
                                                                 {"binarySize", b.size()},
                                                                 {"patches",
                                                                  {{{"fromSha256", sha256_hex(a)},
                                                                    {"patchSha256", sha256_hex(patch)},
                                                                    {"patchSize", patch.size()},
                                                                    {"patchUrl", "/patches/a-b.bin"}}}}};
    serve();
  }

  void serve() {
    serve_changed();
    server.route("/rel/index.html", {200, {}, index_v2});
    server.route("/rel/app.js", {200, {}, app_js});
  }
  // Publishes the manifest and patch but leaves the panel file routes alone, so a route that a
  // test has replaced stays replaced.
  void serve_changed() {
    std::string text = json::write(manifest);
    // The prefix brings its own opening brace and a trailing comma, so the manifest's brace is cut
    // off. `{"version":"9.9.9",` followed by the rest gives a text with "version" twice, which
    // writing out a JSON object would not produce.
    if (!raw_manifest_prefix.empty()) text = raw_manifest_prefix + text.substr(1);
    server.route("/rel/manifest.json", {200, {}, text});
    server.route("/rel/patches/a-b.bin", {200, {}, patch});
  }

  std::unique_ptr<OtaState> make_state(bool network = true) {
    // The running version, 0.2.8, is older than the manifest's 0.3.0. Settings are read from
    // `data`, so a new state sees what an earlier check saved there.
    auto s = std::make_unique<OtaState>(data, std::make_shared<HttpClient>(update_http_config()), network, "0.2.8",
                                        load_update_settings(data));
    s->manifest_url.replace(server.url("/rel/manifest.json"));
    // Directs the update at the fixture's own program file, which later becomes the staged
    // record's target.
    s->program_path_override.replace(program);
    s->panel_root->replace(builtin);
    return s;
  }

  // Runs check and apply in order on the calling thread and returns the status where the sequence
  // stopped: after a check that found nothing to apply, after a start without a plan, or after the
  // task. A check that fails still yields a status, with phase error; a missing value means it was
  // refused.
  OtaStatus check_and_apply(OtaState& s) {
    auto checked = ota_check_once(s, clock);
    EXPECT_TRUE(checked);
    if (!checked || checked->phase != OtaPhase::available) return checked ? *checked : read_ota_status(s);
    auto start = start_ota_apply(s);
    EXPECT_TRUE(start) << (start ? "" : start.error().message);
    if (!start || !start->plan) return read_ota_status(s);
    EXPECT_EQ(start->status.phase, OtaPhase::downloading);
    // The task takes over the permit, and the check below confirms that it is free again once the
    // task returns, whether the update worked or not.
    ota_apply_task(std::move(*start->plan), s, std::move(start->permit));
    EXPECT_FALSE(s.ota_busy.held());
    return read_ota_status(s);
  }
};

TEST_F(UpdateRun, CheckApplyStageAndInstall) {
  auto s = make_state();
  auto checked = ota_check_once(*s, clock);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->phase, OtaPhase::available) << checked->error.value_or("");
  EXPECT_EQ(checked->mode, UpdateMode::binary_delta);
  EXPECT_EQ(checked->latestVersion, "0.3.0");
  // The manifest's notes are two spaces, and blank notes are reported as none.
  EXPECT_FALSE(checked->notes);
  // Counts the patch, not the whole new program, plus the 15 bytes of index.html. app.js matches
  // the builtin copy and costs nothing.
  EXPECT_EQ(checked->downloadBytes, patch.size() + index_v2.size());
  // The program and index.html change; the total of three adds app.js.
  EXPECT_EQ(checked->changedFiles, 2u);
  EXPECT_EQ(checked->totalFiles, 3u);
  EXPECT_TRUE(checked->restartRequired);
  EXPECT_TRUE(checked->reloadRequired);
  EXPECT_EQ(checked->lastCheckedAt, clock.now_ms());
  EXPECT_EQ(load_update_settings(data).lastCheckedAt, clock.now_ms());

  auto start = start_ota_apply(*s);
  ASSERT_TRUE(start);
  ASSERT_TRUE(start->plan);
  // While the task holds the permit, neither a check nor another apply starts.
  EXPECT_EQ(ota_check_once(*s, clock).error().message, "正在检查或应用更新，请稍后再试");
  EXPECT_EQ(start_ota_apply(*s).error().message, "已有更新任务正在进行");
  ota_apply_task(std::move(*start->plan), *s, std::move(start->permit));
  OtaStatus done = read_ota_status(*s);
  EXPECT_EQ(done.phase, OtaPhase::ready) << done.error.value_or("");
  EXPECT_EQ(done.progress, 1.0);

  EXPECT_EQ(s->panel_root->read(), data / "ota/ui/0.3.0");
  EXPECT_EQ(test::read_file(data / "ota/ui/0.3.0/index.html"), index_v2);
  // app.js was not part of the download count, yet the new panel folder holds it too, so the
  // folder is complete without the builtin one.
  EXPECT_EQ(test::read_file(data / "ota/ui/0.3.0/app.js"), app_js);
  auto staged = parse_staged_binary(test::read_file(data / "ota/staged/staged.json"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->targetExe, program.string());
  EXPECT_EQ(staged->sha256, sha256_hex(b));
  EXPECT_TRUE(test::read_file(program) == a);  // replaced only at restart

  auto installed = install_staged_program(data);
  // The outer value means no error, the inner one that a staged program was really installed.
  ASSERT_TRUE(installed && *installed);
  EXPECT_TRUE(test::read_file(program) == b);
  // write_file created the old program without execute permission, so these bits come from the
  // install.
  EXPECT_EQ(test::mode_of(program), 0755u);

  // After the apply, the next check finds the program and the panel files current.
  auto again = ota_check_once(*s, clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, OtaPhase::up_to_date) << again->error.value_or("");
  EXPECT_EQ(again->progress, 1.0);
  // Having nothing to do is a success without a plan, not an error.
  auto nothing = start_ota_apply(*s);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->plan);
  EXPECT_EQ(nothing->status.phase, OtaPhase::up_to_date);
}

TEST_F(UpdateRun, PanelOnlyUpdateAndDownloadAddresses) {
  manifest["platforms"] = json::Json::object();
  // `asset` names where the file is downloaded from, while `path` still decides where it is
  // installed. The leading slashes are dropped, which gives /rel/assets/index.html.
  manifest["uiFiles"][0]["asset"] = "//assets/index.html";
  server.route("/rel/assets/index.html", {200, {}, index_v2});
  serve();
  auto s = make_state(false);  // loopback addresses are fetched even offline
  OtaStatus st = check_and_apply(*s);
  EXPECT_EQ(st.phase, OtaPhase::ready) << st.error.value_or("");
  EXPECT_EQ(st.mode, UpdateMode::ui_delta) << st.error.value_or("");
  EXPECT_FALSE(fs::exists(data / "ota/staged"));
  EXPECT_EQ(test::read_file(s->panel_root->read() / "index.html"), index_v2);

  // Slashes on both sides of the joint collapse into one. In the next checks an absolute address
  // replaces the base, plain http passes for loopback, and plain http to another host is refused
  // with the joined address in the message.
  EXPECT_EQ(*check_download_url_allowed("https://cdn.example.com/ui///", "//a/b.js"),
            "https://cdn.example.com/ui/a/b.js");
  EXPECT_EQ(*check_download_url_allowed("https://cdn.example.com", "http://127.0.0.1:9/x"), "http://127.0.0.1:9/x");
  EXPECT_EQ(check_download_url_allowed("http://cdn.example.com", "x").error().message,
            "不允许的下载地址：http://cdn.example.com/x");
}

// Each refusal ends in phase error with its message and leaves the program,
// the panel files and the data directory (but for the time of the check)
// as they were.
TEST_F(UpdateRun, RefusalTable) {
  const std::string key(update_platform_key());
  std::string corrupt_patch = patch;
  // Flips bits past the 32-byte bsdiff header, so the header stays intact and the damage sits in
  // the patch data.
  corrupt_patch[40] ^= 0x5a;
  std::string small_output = patch;
  // Writes 10 as a little-endian 64-bit number at offset 24, where the bsdiff header keeps the
  // size of the new file. The patch then produces far more than it declares.
  for (int k = 0; k < 8; ++k) small_output[24 + k] = k == 0 ? 10 : 0;

  struct Case {
    const char* name;
    // Applied to the fixture after SetUp has rebuilt it, so each change starts from a manifest
    // that would succeed.
    std::function<void(UpdateRun&)> change;
    std::string error;  // a prefix of the status's error
  };
  const Case cases[] = {
      {"corrupted patch",
       [&](UpdateRun& t) {
         // The digest and size below are made to match the damaged patch; otherwise the download
         // checks would refuse it before bsdiff ran.
         t.patch = corrupt_patch;
         t.manifest["platforms"][key]["patches"][0]["patchSha256"] = sha256_hex(corrupt_patch);
         t.manifest["platforms"][key]["patches"][0]["patchSize"] = corrupt_patch.size();
       },
       "应用 bsdiff 补丁失败: "},
      {"wrong patch digest",
       [](UpdateRun& t) { t.manifest["platforms"][t.keyname()]["patches"][0]["patchSha256"] = std::string(64, 'a'); },
       "补丁 SHA-256 校验失败：期望 " + std::string(64, 'a') + "，实际 " + sha256_hex(patch)},
      {"wrong program digest",
       [](UpdateRun& t) { t.manifest["platforms"][t.keyname()]["binarySha256"] = std::string(64, 'b'); },
       "合成程序 SHA-256 校验失败：期望 " + std::string(64, 'b')},
      {"truncated panel file",
       [](UpdateRun& t) {
         // Drops one byte, so 14 arrive where the manifest promises 15.
         t.server.route("/rel/index.html", {200, {}, t.index_v2.substr(1)});
       },
       "UI 文件「index.html」大小校验失败：期望 15 字节，实际 14 字节"},
      {"wrong panel file digest",
       [](UpdateRun& t) {
         // Also 15 bytes long, so it passes the size check and reaches the digest check.
         t.server.route("/rel/index.html", {200, {}, "<html>v3</html>"});
       },
       "UI 文件「index.html」SHA-256 校验失败：期望 " + sha256_hex(index_v2)},
      {"truncated patch", [](UpdateRun& t) { t.patch.pop_back(); },
       "补丁大小校验失败：期望 " + std::to_string(patch.size())},
      {"missing panel file",
       [](UpdateRun& t) {
         t.server.route("/rel/index.html", {404, {}, ""});
       },
       "下载 UI 文件「index.html」失败: HTTP 404"},
      {"path escaping the overlay", [](UpdateRun& t) { t.manifest["uiFiles"][0]["path"] = "../../bin/brimvale"; },
       "路径包含非法跳转或前缀：../../bin/brimvale"},
      {"asset escaping the overlay", [](UpdateRun& t) { t.manifest["uiFiles"][0]["asset"] = "a/../../x"; },
       "路径包含非法跳转或前缀：a/../../x"},
      {"oversize patch output",
       [&](UpdateRun& t) {
         // As with the corrupted patch, size and digest are kept consistent so that the failure
         // comes from applying it.
         t.patch = small_output;
         t.manifest["platforms"][key]["patches"][0]["patchSha256"] = sha256_hex(small_output);
         t.manifest["platforms"][key]["patches"][0]["patchSize"] = small_output.size();
       },
       "应用 bsdiff 补丁失败: patch corrupted"},
      {"manifest over its size limit", [](UpdateRun& t) { t.manifest["pad"] = std::string(kManifestLimit, ' '); },
       "响应超过限制（2 MB）"},
      {"manifest with a duplicate key", [](UpdateRun& t) { t.raw_manifest_prefix = R"({"version":"9.9.9",)"; },
       "OTA 清单 JSON 解析失败"},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    // A new data directory per case, so files left by one case cannot show up in the checks of the
    // next.
    data = fresh / "data";
    // Rebuilds the patch, manifest and panel routes that the previous case may have altered.
    SetUp();
    // SetUp does not reset this, so it is cleared before the next change; serve_changed() below
    // then publishes the manifest without it.
    raw_manifest_prefix.clear();
    c.change(*this);
    // serve() would put back the good index.html and undo the cases that replace its route.
    serve_changed();
    const auto program_before = test::read_file(program);
    const auto builtin_before = test::tree_of(builtin);
    auto s = make_state();
    OtaStatus st = check_and_apply(*s);
    EXPECT_EQ(st.phase, OtaPhase::error) << c.name << ": " << st.error.value_or("(none)");
    EXPECT_TRUE(st.error.value_or("").starts_with(c.error)) << c.name << ": " << st.error.value_or("(none)");
    EXPECT_TRUE(test::read_file(program) == program_before) << c.name;
    EXPECT_EQ(test::tree_of(builtin), builtin_before) << c.name;
    EXPECT_EQ(s->panel_root->read(), builtin) << c.name;
    // The check saves its time in ota/config.json, and an ota/ui/ folder may remain, but nothing
    // inside it.
    for (const auto& [name, content] : test::tree_of(data))
      EXPECT_TRUE(name == "ota/" || name == "ota/config.json" || name == "ota/ui/") << c.name << ": " << name;
    EXPECT_FALSE(fs::exists(data / "ota/staged/staged.json")) << c.name;
    EXPECT_FALSE(fs::exists(data / "ota/ui/active.json")) << c.name;
    EXPECT_FALSE(s->ota_busy.held()) << c.name;
  }
}

}  // namespace

namespace {

TEST_F(UpdateRun, RefusalsBeforeAnyWork) {
  auto s = make_state();
  EXPECT_EQ(start_ota_apply(*s).error().message, "请先检查更新");
  EXPECT_EQ(start_ota_apply(*s).error().http_status, 400);
  EXPECT_FALSE(s->ota_busy.held());
  {
    // The phase is set by hand while no task holds the permit, which shows that the phase alone is
    // enough to refuse a check.
    std::lock_guard lock(s->status_mu);
    s->status.phase = OtaPhase::downloading;
  }
  EXPECT_EQ(ota_check_once(*s, clock).error().message, "正在下载或安装更新，请稍后再试");
  EXPECT_FALSE(fs::exists(data / "ota/config.json"));  // a refusal does not record a check
  {
    std::lock_guard lock(s->status_mu);
    s->status.phase = OtaPhase::idle;
  }

  // No delta for this program: the full package is the only way.
  manifest["platforms"][keyname()]["patches"][0]["fromSha256"] = std::string(64, 'e');
  // With a patch meant for another program's digest, the manifest offers just this address for the
  // installed one.
  manifest["platforms"][keyname()]["fallbackUrl"] = "https://example.com/brimvale.tar.gz";
  serve_changed();
  auto checked = ota_check_once(*s, clock);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->mode, UpdateMode::full_fallback);
  EXPECT_EQ(checked->fallbackUrl, "https://example.com/brimvale.tar.gz");
  auto refused = start_ota_apply(*s);
  EXPECT_EQ(refused.error().http_status, 400);
  EXPECT_EQ(refused.error().message, "当前版本无可用的增量补丁，请通过完整安装包更新");
  // The refused start leaves the phase at available and does not turn it into an error.
  EXPECT_EQ(read_ota_status(*s).phase, OtaPhase::available);

  // A failed check keeps what the last good one found.
  server.route("/rel/manifest.json", {404, {}, ""});
  // Moves time on by a second, so the checks below can tell the failed check's time from that of
  // the good one.
  clock.advance(1000);
  auto failed = ota_check_once(*s, clock);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->phase, OtaPhase::error);
  EXPECT_EQ(failed->error, "线上暂未发布更新清单（HTTP 404）");
  // Version and mode still come from the earlier check, while the phase, the error and the check
  // time are new.
  EXPECT_EQ(failed->latestVersion, "0.3.0");
  EXPECT_EQ(failed->mode, UpdateMode::full_fallback);
  EXPECT_EQ(failed->lastCheckedAt, clock.now_ms());
  EXPECT_EQ(load_update_settings(data).lastCheckedAt, clock.now_ms());
}

TEST_F(UpdateRun, AutomaticCheckDecisions) {
  const std::int64_t now = clock.now_ms();
  struct Case {
    const char* name;
    bool auto_check;
    std::optional<std::int64_t> last;
    bool network;
    std::string url;
    bool due;
  };
  const std::string local = server.url("/rel/manifest.json");
  // The rows place the interval above 30 s and at most 60 s. A last check an hour in the future is
  // not due. With INT64_MIN, `now - last` does not fit in 64 bits, so the decision must not rest
  // on that plain subtraction. Without network, a loopback address is still due but a remote one
  // is not.
  const Case cases[] = {
      {"never checked", true, std::nullopt, true, local, true},
      {"switched off", false, std::nullopt, true, local, false},
      {"30 s ago", true, now - 30'000, true, local, false},
      {"60 s ago", true, now - 60'000, true, local, true},
      {"in the future", true, now + 3'600'000, true, local, false},
      {"far past", true, INT64_MIN, true, local, true},
      {"offline, remote address", true, std::nullopt, false, "https://example.com/m.json", false},
      {"offline, loopback address", true, std::nullopt, false, local, true},
  };
  for (const auto& c : cases) {
    auto s = make_state(c.network);
    // Set directly on the state, replacing what make_state loaded from disk.
    s->settings.autoCheck = c.auto_check;
    s->settings.lastCheckedAt = c.last;
    s->manifest_url.replace(c.url);
    EXPECT_EQ(auto_check_due(*s, now), c.due) << c.name;
  }
}

}  // namespace
