/*
 * Checks the panel file service from two sides: tables drive the pure helpers for content types,
 * cache rules, path cleaning, ranges and dates, and whole requests run against a real directory
 * tree on disk. Requests pass through serve, which asks the waiting path first, then the
 * non-waiting one, and demands the same answer from both. The fixture builds a new tree for each
 * test, with index.html at a fixed modification time and a file outside the served root. Many
 * tests expect that index with status 200, because it is also the fallback for paths that name no
 * servable file.
 */
#include "server/http/panel_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using bv::Request;
using bv::Response;

namespace {

// The service with file bodies read back, so tests see the bytes. The answer
// given on a network thread without waiting, when there is one, must be the
// same; asked second, it finds the names and bytes the first one brought in.
Response serve(const fs::path& root, const bv::Request& request, const std::function<Response()>& health = {}) {
  Response r = bv::serve_panel_file(root, request, health);
  EXPECT_TRUE(bv::load_file_body(r));
  // An empty answer means the non-waiting path declined, which is allowed, so the comparison is
  // skipped without failing. FilesInMemoryAreAnsweredWithoutWaiting is the test that insists on an
  // answer.
  if (auto now = bv::serve_panel_file_now(root, request)) {
    EXPECT_TRUE(bv::load_file_body(*now));
    EXPECT_EQ(now->status, r.status) << request.target;
    EXPECT_EQ(now->headers, r.headers) << request.target;
    EXPECT_EQ(now->body, r.body) << request.target;
  }
  return r;
}

// Whether this file system reads from the page cache without waiting.
bool reads_without_waiting(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte = 0;
  iovec v{&byte, 1};
  // RWF_NOWAIT makes the read fail instead of blocking when the data is not cached or the file
  // system lacks support, so false can mean either. Zero counts as success, so an empty file
  // passes too.
  const bool ok = ::preadv2(fd, &v, 1, 0, RWF_NOWAIT) >= 0;
  ::close(fd);
  return ok;
}

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Must name the same second as kMtime: tests stamp the number on a file and expect this text in
// last-modified, or send it back in a conditional header.
constexpr const char* kMtimeText = "Sun, 06 Nov 1994 08:49:37 GMT";
// Differs from the other contents written by these tests, so a body equal to it shows that the
// panel's own index was served.
const std::string kIndex = "<!doctype html><title>panel</title>";

// Creates parent folders first, so callers can name a nested path directly. An existing file is
// replaced, and the stream closes on return, before the next request reads the file.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// The two entries are access time and modification time, both on a whole second. ASSERT_EQ needs a
// void function, and on failure it leaves only this helper: the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t secs) {
  timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

Request make(std::string method, std::string target, bv::HeaderList headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

bool has(const Response& r, std::string_view name) { return bv::has_header(r.headers, name); }

// The served root is base_/panel, and base_/secret lies beside it. Content from base_ that is not
// under root_ must not turn up in a response.
class PanelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the counter keeps tests within one
    // process apart.
    static std::atomic<int> counter{0};
    base_ = fs::temp_directory_path() /
            ("panel_files_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Process ids are reused, so a folder left by an earlier run could otherwise mix its files
    // into this test.
    fs::remove_all(base_);
    root_ = base_ / "panel";
    fs::create_directories(root_);
    write_file(root_ / "index.html", kIndex);
    // Of the files made here only index.html gets a fixed time, so the conditional request tests
    // use it, directly or through the fallback.
    set_mtime(root_ / "index.html", kMtime);
    write_file(root_ / "assets" / "app.js", "console.log('app');");
    write_file(base_ / "secret", "TOP SECRET");
  }
  void TearDown() override {
    std::error_code ec;
    // The ec overloads report failure through the variable instead of throwing, so clean-up
    // trouble does not turn into a test failure.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  Response get(const std::string& target, bv::HeaderList headers = {}) {
    return serve(root_, make("GET", target, std::move(headers)));
  }

  fs::path base_;
  fs::path root_;
};

// Cache-control is left to the callers, because it follows the requested path and not the file
// sent: /settings and /assets/missing.js both return the index, but only the first carries
// no-cache.
void expect_index(const Response& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kIndex);
  EXPECT_EQ(r.header("content-type"), "text/html");
}

// --- content types -------------------------------------------------------

struct TypeCase {
  const char* name;
  const char* type;
};

// The function takes only a name, so no files are needed. A leading dot does not start an
// extension: ".hidden" gets the default, while ".env.js" is typed by its "js". A trailing dot, as
// in "file.", leaves no extension to look up.
TEST(PanelFilesContentType, TableRowsAndDefaults) {
  const TypeCase cases[] = {
      {"a.html", "text/html"},
      {"a.htm", "text/html"},
      {"a.js", "text/javascript"},
      {"a.mjs", "application/javascript"},
      {"a.css", "text/css"},
      {"a.json", "application/json"},
      {"a.js.map", "text/plain"},
      {"a.txt", "text/plain"},
      {"a.svg", "image/svg+xml"},
      {"a.svgz", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"favicon.ico", "image/x-icon"},
      {"a.woff", "application/font-woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.otf", "application/font-sfnt"},
      {"a.wasm", "application/wasm"},
      {"site.webmanifest", "application/manifest+json"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.mp4", "video/mp4"},
      // The lookup ignores case.
      {"INDEX.HTML", "text/html"},
      {"Logo.PnG", "image/png"},
      // Only the last extension counts.
      {"pkg.tar.gz", "application/gzip"},
      // None or unknown.
      {"README", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"..x", "application/octet-stream"},
      {".env.js", "text/javascript"},
      {"file.", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
      {"", "application/octet-stream"},
      // Only the final component is looked at.
      {"dir.css/file", "application/octet-stream"},
      {"dir/app.css", "text/css"},
  };
  for (const auto& c : cases) EXPECT_EQ(bv::panel_content_type(c.name), c.type) << c.name;
}

// --- cache rule ----------------------------------------------------------

TEST(PanelFilesCacheRule, Cases) {
  // True means no-cache is sent. That holds when the last component has no dot or ends in exactly
  // ".html". In "/a.b/c" the dot belongs to the folder and does not count, while "/INDEX.HTML" and
  // "/x.htm" miss the exact ending.
  const std::pair<const char*, bool> cases[] = {
      {"/", true},        {"/index.html", true}, {"/docs/page.html", true}, {"/INDEX.HTML", false}, {"/settings", true},
      {"/assets/", true}, {"/a.b/c", true},      {"/assets/app.js", false}, {"/styles.css", false}, {"/x.htm", false},
  };
  for (const auto& [path, no_cache] : cases) EXPECT_EQ(bv::panel_path_is_no_cache(path), no_cache) << path;
}

// --- path cleaning -------------------------------------------------------

TEST(PanelFilesRelativePath, Valid) {
  // Empty and "." components drop out, so "///a//b/" becomes "a/b". A decoded %2f separates like a
  // plain slash, which turns "/%2fetc/passwd" into the relative "etc/passwd". A percent sign
  // without two hex digits stays as typed, a backslash is an ordinary character, and ".." matters
  // only as a whole component.
  const std::pair<const char*, const char*> cases[] = {
      {"/", ""},
      {"", ""},
      {"///a//b/", "a/b"},
      {"/./a/./b", "a/b"},
      {"/assets/app.js", "assets/app.js"},
      {"/a%20b.txt", "a b.txt"},
      {"/a%2fb", "a/b"},
      {"/%2fetc/passwd", "etc/passwd"},
      {"/caf%C3%A9", "caf\xC3\xA9"},
      {"/100%", "100%"},
      {"/%zz", "%zz"},
      {"/a\\b", "a\\b"},
      {"/..a/b..", "..a/b.."},
  };
  for (const auto& [in, out] : cases) {
    auto p = bv::panel_relative_path(in);
    // Has to be an ASSERT, since the next line dereferences p.
    ASSERT_TRUE(p.has_value()) << in;
    EXPECT_EQ(p->generic_string(), out) << in;
  }
}

TEST(PanelFilesRelativePath, Invalid) {
  // A ".." component is refused even when the path would stay inside the root, as "/a/.." would,
  // and encoding it makes no difference. The later rows fail on their decoded bytes: a zero byte,
  // %ff, which UTF-8 does not use, and %c3, which starts a two-byte sequence that is cut short.
  const char* cases[] = {
      "/..",
      "/../x",
      "/a/../../x",
      "/a/..",
      "/%2e%2e/x",
      "/..%2fx",
      "/..%2f..%2fetc/passwd",
      "/%2E%2E/%2e%2e/etc/passwd",
      "/a%00b",
      "/%00",
      "/%ff",
      "/%c3",
      "/%ed%a0%80",  // an encoded surrogate is not UTF-8
  };
  for (const char* in : cases) EXPECT_FALSE(bv::panel_relative_path(in).has_value()) << in;
}

// --- ranges --------------------------------------------------------------

TEST(PanelFilesRangeParse, Cases) {
  using bv::RangeOutcome;
  // Both ends are inclusive. They are compared only for Single, so the zeros in the other rows are
  // fillers.
  struct Case {
    const char* value;
    std::uint64_t size;
    RangeOutcome outcome;
    std::uint64_t first, last;
  };
  // With size 100 the last offset is 99. "-5" asks for the final five bytes, so it starts at 100 -
  // 5 = 95. An end past the file is cut to 99 and a suffix longer than the file gives all of it,
  // but a start at 100 is out of reach. Malformed text, other units and a start too big for 64
  // bits are Unsatisfiable too. An empty list item is skipped, so "1-2 ," is still Single.
  const Case cases[] = {
      {"bytes=0-9", 100, RangeOutcome::Single, 0, 9},
      {"bytes=10-", 100, RangeOutcome::Single, 10, 99},
      {"bytes=-5", 100, RangeOutcome::Single, 95, 99},
      {"bytes=-500", 100, RangeOutcome::Single, 0, 99},
      {"bytes=90-500", 100, RangeOutcome::Single, 90, 99},
      {"bytes=99-99", 100, RangeOutcome::Single, 99, 99},
      {"Bytes=0-0", 100, RangeOutcome::Single, 0, 0},
      {"bytes= 1-2 ,", 100, RangeOutcome::Single, 1, 2},
      {"bytes=0-1,4-5", 100, RangeOutcome::Multiple, 0, 0},
      {"bytes=0-1, -3", 100, RangeOutcome::Multiple, 0, 0},
      {"bytes=100-", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=100-200", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=5-1", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=0-0", 0, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=-1", 0, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=-", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=a-b", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=1-2-3", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"items=0-1", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"0-1", 100, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 100, RangeOutcome::Unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = bv::parse_byte_ranges(c.value, c.size);
    EXPECT_EQ(r.outcome, c.outcome) << c.value;
    if (c.outcome == RangeOutcome::Single) {
      EXPECT_EQ(r.range, (bv::ByteRange{c.first, c.last})) << c.value;
    }
  }
}

// --- dates ---------------------------------------------------------------

TEST(PanelFilesHttpDate, FormatAndParse) {
  EXPECT_EQ(bv::format_http_date(kMtime), kMtimeText);
  EXPECT_EQ(bv::format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 2000 divides by 400, so it has a 29 February although it is a century year.
  EXPECT_EQ(bv::format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Times before the epoch must round down to the previous day: -1 is day -1 plus 86399 seconds,
  // hence 23:59:59. Rounding toward zero would give day 0 with a negative time.
  EXPECT_EQ(bv::format_http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");

  EXPECT_EQ(bv::parse_http_date(kMtimeText), kMtime);
  // The older HTTP form has a full weekday and a two-digit year, and 94 must be read as 1994.
  EXPECT_EQ(bv::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), kMtime);
  // The asctime form has no zone and pads a one-digit day with a space. Both spaces before the 6
  // are needed: the same text with one space is among the refused ones below.
  EXPECT_EQ(bv::parse_http_date("Sun Nov  6 08:49:37 1994"), kMtime);
  EXPECT_EQ(bv::parse_http_date("  Sun, 06 Nov 1994 08:49:37 GMT "), kMtime);
  EXPECT_EQ(bv::parse_http_date("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1700000000}, std::int64_t{4102444799}})
    EXPECT_EQ(bv::parse_http_date(bv::format_http_date(t)), t);

  // The right shape is not enough: 31 February does not exist and hour 24 is out of range. Zone,
  // weekday and month must be known names, and the day needs two digits in the comma form.
  const char* bad[] = {
      "",
      "yesterday",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Xyz 1994 08:49:37 GMT",
      "Sun, 31 Feb 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37",
      "Sun Nov 6 08:49:37 1994",
  };
  for (const char* b : bad) EXPECT_FALSE(bv::parse_http_date(b).has_value()) << b;
}

// --- serving -------------------------------------------------------------

TEST_F(PanelFilesTest, RootServesIndexWithNoCache) {
  Response r = get("/");
  expect_index(r);
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(r.header("last-modified"), kMtimeText);
  EXPECT_EQ(r.header("content-length"), std::to_string(kIndex.size()));
  EXPECT_FALSE(has(r, "content-encoding"));
}

TEST_F(PanelFilesTest, EmptyTargetPathCountsAsRoot) {
  Response r = get("");
  expect_index(r);
  EXPECT_EQ(r.header("cache-control"), "no-cache");
}

TEST_F(PanelFilesTest, ApiPathWithoutRouteIsJson404) {
  // The query is cut off before the path is judged, and "/api/" with nothing after it already
  // counts as an API path.
  for (const char* target : {"/api/nope", "/api/", "/api/nope?x=1"}) {
    Response r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.header("content-type"), "application/json") << target;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["message"], "接口不存在");
    EXPECT_FALSE(has(r, "cache-control")) << target;
  }
  // Answered without looking at the panel root, even for other methods.
  Response r = serve(base_ / "nowhere", make("POST", "/api/x"));
  // A POST to a panel path would give 405 and a missing root a bare 404, so the JSON reply shows
  // that the API check comes before both.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(PanelFilesTest, ApiWithoutSlashIsAPanelPath) {
  // The API prefix is lower case and includes its closing slash. These three miss it and get the
  // index like other unknown paths, with no-cache because they have no extension.
  for (const char* target : {"/api", "/apix", "/API/x"}) {
    Response r = get(target);
    expect_index(r);
    EXPECT_EQ(r.header("cache-control"), "no-cache") << target;
  }
}

TEST_F(PanelFilesTest, NestedAssetHasTypeAndNoCacheControl) {
  Response r = get("/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log('app');");
  EXPECT_EQ(r.header("content-type"), "text/javascript");
  // The length of the script text that SetUp writes; change the two together.
  EXPECT_EQ(r.header("content-length"), "19");
  EXPECT_FALSE(has(r, "cache-control"));
  // The query is not part of the file name.
  EXPECT_EQ(get("/assets/app.js?v=3").body, "console.log('app');");
  // Percent-encoded names are decoded.
  write_file(root_ / "my file.css", "a{}");
  Response c = get("/my%20file.css");
  EXPECT_EQ(c.body, "a{}");
  EXPECT_EQ(c.header("content-type"), "text/css");
}

// Spellings of one name, some of which need decoding or cleaning up first,
// and large bodies that stay in the file, all give the same answer.
TEST_F(PanelFilesTest, EverySpellingOfANameGivesTheSameFile) {
  // 102403 bytes, so the end does not fall on a 1024-byte boundary.
  const std::string big(100 * 1024 + 3, 'b');
  write_file(root_ / "assets" / "big.js", big);
  for (const std::string name : {"app", "big"}) {
    const Response plain = get("/assets/" + name + ".js");
    ASSERT_EQ(plain.status, 200) << name;
    EXPECT_EQ(plain.body, name == "big" ? big : "console.log('app');");
    // %61 is "a" and %62 is "b", so both spellings decode to the plain name.
    const std::string encoded = name == "app" ? "%61pp" : "%62ig";
    for (const std::string& target :
         {"//assets/" + name + ".js", "/assets//" + name + ".js", "/./assets/" + name + ".js",
          "/assets/./" + name + ".js", "/assets/" + encoded + ".js", "/assets%2f" + name + ".js"}) {
      const Response r = get(target);
      EXPECT_EQ(r.status, plain.status) << target;
      EXPECT_EQ(r.headers, plain.headers) << target;
      // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 100 KB.
      EXPECT_TRUE(r.body == plain.body) << target;
    }
  }
}

TEST_F(PanelFilesTest, MissingAssetFallsBackToIndex) {
  Response r = get("/assets/missing.js");
  expect_index(r);
  EXPECT_FALSE(has(r, "cache-control"));

  Response s = get("/settings");
  expect_index(s);
  EXPECT_EQ(s.header("cache-control"), "no-cache");

  // A component that is a file, not a directory.
  expect_index(get("/assets/app.js/inner.js"));
}

TEST_F(PanelFilesTest, MissingIndexIs404) {
  // Without the index the fallback has nothing to send, so both requests end in an empty 404.
  // Cache-control still follows the path: "/" has it and "/nope.js" does not.
  fs::remove(root_ / "index.html");
  Response r = get("/nope.js");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(has(r, "cache-control"));
  Response s = get("/");
  EXPECT_EQ(s.status, 404);
  EXPECT_TRUE(s.body.empty());
  EXPECT_EQ(s.header("cache-control"), "no-cache");
}

TEST_F(PanelFilesTest, UpperCaseHtmlIsHtmlButCached) {
  // On a case-sensitive file system this is a second file beside index.html. The type lookup
  // ignores case but the cache rule does not, which gives an HTML type without no-cache.
  write_file(root_ / "INDEX.HTML", "upper");
  Response r = get("/INDEX.HTML");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "upper");
  EXPECT_EQ(r.header("content-type"), "text/html");
  EXPECT_FALSE(has(r, "cache-control"));
}

TEST_F(PanelFilesTest, TraversalNeverLeavesRoot) {
  // Gives "/../x" and "/a/../../x" a real file to reach, so that getting the index instead proves
  // something.
  write_file(base_ / "x", "OUTSIDE X");
  const char* targets[] = {
      "/../secret",
      "/../x",
      "/%2e%2e/secret",
      "/%2E%2E/secret",
      "/..%2fsecret",
      "/..%2f..%2fetc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/a/../../x",
      "/assets/../../secret",
      "/a%00b",
      "/index.html%00.js",
      "/%ff",
      "/..\\secret",
      "/..%5csecret",
      "/..%5c..%5cetc%5cpasswd",
      "/%2fetc/passwd",
      "//etc/passwd",
      "/%2f%2e%2e%2fsecret",
  };
  // Two roads lead to the same reply. "/../secret" is no valid relative path, while
  // "/%2fetc/passwd" cleans up to "etc/passwd", which does not exist under the root. Both return
  // the index with 200, so the body is what shows that nothing outside was read.
  for (const char* t : targets) {
    Response r = get(t);
    EXPECT_EQ(r.status, 200) << t;
    EXPECT_EQ(r.body, kIndex) << t;
    EXPECT_EQ(r.header("content-type"), "text/html") << t;
  }
}

TEST_F(PanelFilesTest, SymlinkOutOfRootIsNotFollowed) {
  fs::create_symlink(base_ / "secret", root_ / "leak.txt");
  fs::create_directories(base_ / "outside");
  write_file(base_ / "outside" / "index.html", "OUTSIDE INDEX");
  write_file(base_ / "outside" / "data.txt", "OUTSIDE DATA");
  // Here the link is a folder in the middle of the path, so looking at the last component alone
  // would not notice it.
  fs::create_directory_symlink(base_ / "outside", root_ / "out");
  // A relative link starts from its own folder: from root_/assets two steps up is base_, where
  // secret lies.
  fs::create_symlink("../../secret", root_ / "assets" / "rel.txt");

  for (const char* t : {"/leak.txt", "/out/", "/out/data.txt", "/out/index.html", "/assets/rel.txt"}) {
    Response r = get(t);
    EXPECT_EQ(r.body, kIndex) << t;
    EXPECT_EQ(r.status, 200) << t;
  }
}

TEST_F(PanelFilesTest, SymlinkIndexOutOfRootIs404) {
  fs::remove(root_ / "index.html");
  // The fallback index must obey the same rule as a requested file. With its only candidate
  // leading outside, nothing is left to send.
  fs::create_symlink(base_ / "secret", root_ / "index.html");
  Response r = get("/");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(PanelFilesTest, SymlinkInsideRootIsServed) {
  // The target is read relative to root_, where the link sits, so it leads to root_/assets/app.js.
  fs::create_symlink("assets/app.js", root_ / "alias.txt");
  Response r = get("/alias.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log('app');");
  // The type follows the requested name.
  EXPECT_EQ(r.header("content-type"), "text/plain");
  // An absolute link that stays inside the root is served too.
  fs::create_symlink(root_ / "assets" / "app.js", root_ / "absolute.js");
  Response a = get("/absolute.js");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "console.log('app');");
}

TEST_F(PanelFilesTest, RootGivenThroughSymlinkStillServes) {
  // Files must be judged against the folder the link leads to. Measured against the link's own
  // path, their resolved paths would seem to lie outside.
  fs::create_directory_symlink(root_, base_ / "current");
  Response r = serve(base_ / "current", make("GET", "/assets/app.js"));
  EXPECT_EQ(r.body, "console.log('app');");
}

TEST_F(PanelFilesTest, RelativeRootResolvesAgainstCurrentDirectory) {
  // The root may hold ".." components, as it does when the tree is not below the current
  // directory. The ban on them applies to request targets.
  fs::path rel = fs::relative(root_, fs::current_path());
  ASSERT_FALSE(rel.is_absolute());
  Response r = serve(rel, make("GET", "/assets/app.js"));
  EXPECT_EQ(r.body, "console.log('app');");
}

TEST_F(PanelFilesTest, DirectoryWithoutSlashRedirects) {
  struct Case {
    const char* target;
    const char* location;
  };
  // The slash goes after the path and before the query, so "/assets?v=1" becomes "/assets/?v=1",
  // and a bare "?" is kept. The path keeps the encoding it was sent with. Relative links in a
  // folder's page resolve below the folder only when its address ends in a slash.
  for (const Case& c : {Case{"/assets", "/assets/"}, Case{"/assets?v=1", "/assets/?v=1"}, Case{"/assets?", "/assets/?"},
                        Case{"/%61ssets", "/%61ssets/"},
                        // Never "//": a browser would read the folder as a host.
                        Case{"//assets", "/assets/"}, Case{"///assets?v=1", "/assets/?v=1"}}) {
    Response r = get(c.target);
    EXPECT_EQ(r.status, 307) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_TRUE(r.body.empty()) << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-cache") << c.target;
  }
}

TEST_F(PanelFilesTest, DirectoryWithSlashServesItsIndex) {
  // No index.html in assets: the panel's own.
  Response r = get("/assets/");
  expect_index(r);
  EXPECT_EQ(r.header("cache-control"), "no-cache");

  // Written after the same target has already been answered with the panel's index, so a
  // remembered miss would show up in the next request.
  write_file(root_ / "assets" / "index.html", "assets index");
  Response s = get("/assets/");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "assets index");
  EXPECT_EQ(s.header("content-type"), "text/html");
}

TEST_F(PanelFilesTest, DirectoryNamedIndexHtmlFallsBack) {
  // A folder's index has to be a regular file; here the name belongs to another folder.
  fs::create_directories(root_ / "sub" / "index.html");
  expect_index(get("/sub/"));
}

TEST_F(PanelFilesTest, FifoIsNotServed) {
  // A plain blocking open of a FIFO for reading waits for a writer, so treating it like a normal
  // file would hang this test.
  ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0600), 0);
  expect_index(get("/pipe.txt"));
}

TEST_F(PanelFilesTest, UnreadableFileFallsBack) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write_file(root_ / "locked.js", "x");
  // Lack of permission counts as a missing file, so the reply is the index with 200 and not the
  // 500 kept for other errors.
  fs::permissions(root_ / "locked.js", fs::perms::none);
  expect_index(get("/locked.js"));
  // Now the folder cannot be searched, so the readable file inside it is out of reach too.
  fs::permissions(root_ / "assets", fs::perms::none);
  expect_index(get("/assets/app.js"));
  // TearDown adds rights to base_ alone, so without this line it could not empty the assets
  // folder.
  fs::permissions(root_ / "assets", fs::perms::owner_all);
}

TEST_F(PanelFilesTest, OtherIoErrorIs500) {
  // A link to itself fails to resolve with a loop error, which is neither "not found" nor "no
  // permission" and so reaches the 500 reply.
  fs::create_symlink("loop.js", root_ / "loop.js");
  Response r = get("/loop.js");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("读取界面资源失败：")) << r.body;
  // Some reason must follow the fixed prefix, but its wording is left open.
  EXPECT_GT(r.body.size(), std::string("读取界面资源失败：").size());
  EXPECT_FALSE(has(r, "cache-control"));
}

TEST_F(PanelFilesTest, OtherMethodsAre405) {
  struct Case {
    const char* method;
    const char* target;
    bool no_cache;
  };
  // Methods are case-sensitive, so "get" is refused. The file need not exist: "/anything" gives
  // 405, not the fallback index. Cache-control follows the path just as it does for GET.
  const Case cases[] = {
      {"POST", "/anything", true},
      {"POST", "/", true},
      {"PUT", "/index.html", true},
      {"DELETE", "/app.js", false},
      {"PATCH", "/missing.css", false},
      {"TRACE", "/", true},
      {"get", "/", true},
      {"BREW", "/pot", true},
  };
  for (const auto& c : cases) {
    Response r = serve(root_, make(c.method, c.target));
    EXPECT_EQ(r.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(r.header("allow"), "GET,HEAD");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(has(r, "cache-control"), c.no_cache) << c.method << " " << c.target;
  }
}

TEST_F(PanelFilesTest, HeadHasGetHeadersWithoutBody) {
  for (const char* target : {"/", "/assets/app.js", "/missing"}) {
    Response g = get(target);
    Response h = serve(root_, make("HEAD", target));
    EXPECT_EQ(h.status, g.status) << target;
    // This includes content-length, so HEAD announces the size of the body that GET would send.
    EXPECT_EQ(h.headers, g.headers) << target;
    EXPECT_TRUE(h.body.empty()) << target;
  }
  Response h = serve(root_, make("HEAD", "/assets/app.js", {{"range", "bytes=0-3"}}));
  EXPECT_EQ(h.status, 206);
  // Offsets 0 to 3 inclusive are four bytes; the length is that of the part, not the 19 of the
  // whole file.
  EXPECT_EQ(h.header("content-length"), "4");
  EXPECT_TRUE(h.body.empty());
}

TEST_F(PanelFilesTest, IfModifiedSince) {
  // A time equal to the file's own counts as unmodified.
  Response r = get("/", {{"if-modified-since", kMtimeText}});
  EXPECT_EQ(r.status, 304);
  EXPECT_TRUE(r.body.empty());
  // A 304 leaves out the headers that describe the body but keeps cache-control.
  EXPECT_FALSE(has(r, "content-type"));
  EXPECT_FALSE(has(r, "last-modified"));
  EXPECT_FALSE(has(r, "content-length"));
  EXPECT_EQ(r.header("cache-control"), "no-cache");

  EXPECT_EQ(get("/", {{"If-Modified-Since", "Mon, 07 Nov 1994 00:00:00 GMT"}}).status, 304);
  EXPECT_EQ(get("/", {{"if-modified-since", "Sunday, 06-Nov-94 08:49:37 GMT"}}).status, 304);
  // One-second resolution: a sub-second later file is not newer.
  timespec times[2] = {{kMtime, 500000000}, {kMtime, 500000000}};
  // If the fraction counted, a client returning the last-modified text it was given would be sent
  // the whole file again each time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "index.html").c_str(), times, 0), 0);
  EXPECT_EQ(get("/", {{"if-modified-since", kMtimeText}}).status, 304);

  // One second before the file's time, so the file is newer and goes out in full. An unreadable
  // date is ignored, not rejected.
  expect_index(get("/", {{"if-modified-since", "Sun, 06 Nov 1994 08:49:36 GMT"}}));
  expect_index(get("/", {{"if-modified-since", "garbage"}}));
  // The fallback applies the same rule to index.html.
  EXPECT_EQ(get("/some/route", {{"if-modified-since", kMtimeText}}).status, 304);
}

// For a GET, "*" matches an existing file and would give 304 if it were honoured, so a full 200
// shows that the header has no effect.
TEST_F(PanelFilesTest, IfNoneMatchIsNotUsed) {
  // No entity tags are sent, so none are compared.
  expect_index(get("/", {{"if-none-match", "*"}}));
  Response first = get("/");
  EXPECT_FALSE(has(first, "etag"));
}

TEST_F(PanelFilesTest, IfUnmodifiedSince) {
  // The file changed one second after the given date, so the condition fails. Equal times pass, as
  // the next request shows.
  Response r = get("/", {{"if-unmodified-since", "Sun, 06 Nov 1994 08:49:36 GMT"}});
  EXPECT_EQ(r.status, 412);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(has(r, "content-type"));

  expect_index(get("/", {{"if-unmodified-since", kMtimeText}}));
  expect_index(get("/", {{"if-unmodified-since", "not a date"}}));
  // It is tested first; when it passes, if-modified-since still applies.
  EXPECT_EQ(get("/", {{"if-unmodified-since", kMtimeText}, {"if-modified-since", kMtimeText}}).status, 304);
  // Both headers would act here, the first with 412 and the second with 304, so the status reveals
  // which is tested first.
  EXPECT_EQ(
      get("/", {{"if-unmodified-since", "Sun, 06 Nov 1994 08:49:36 GMT"}, {"if-modified-since", kMtimeText}}).status,
      412);
}

TEST_F(PanelFilesTest, Ranges) {
  const std::string data = "0123456789abcdefghij";  // 20 bytes
  write_file(root_ / "data.txt", data);
  struct Case {
    const char* range;
    const char* content_range;
    std::string body;
  };
  // Offsets run from 0 to 19. "-5" starts at 20 - 5 = 15, and "18-100" is cut to 18-19, two bytes.
  // "-100" covers the whole file yet is still answered as a part, with 206.
  const Case cases[] = {
      {"bytes=0-9", "bytes 0-9/20", "0123456789"}, {"bytes=-5", "bytes 15-19/20", "fghij"},
      {"bytes=15-", "bytes 15-19/20", "fghij"},    {"bytes=18-100", "bytes 18-19/20", "ij"},
      {"bytes=-100", "bytes 0-19/20", data},
  };
  for (const auto& c : cases) {
    Response r = get("/data.txt", {{"range", c.range}});
    EXPECT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_TRUE(has(r, "last-modified"));
  }
}

TEST_F(PanelFilesTest, UnsatisfiableAndMultipleRanges) {
  write_file(root_ / "data.txt", "0123456789abcdefghij");
  // The "*" stands where the range would be, and the size after it tells the client what it may
  // ask for. An empty header value still counts as a range, so it gets 416 and not the whole file.
  for (const char* range : {"bytes=20-", "bytes=30-40", "bytes=-0", "bytes=9-3", "bytes=x", "lines=1-2", ""}) {
    Response r = get("/data.txt", {{"range", range}});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("content-range"), "bytes */20") << range;
    EXPECT_TRUE(r.body.empty()) << range;
    EXPECT_EQ(r.header("content-type"), "text/plain");
  }
  // Each part would be fine alone, but a reply carries only one range. Unlike the cases above,
  // this 416 explains itself in the body.
  Response m = get("/data.txt", {{"range", "bytes=0-1,4-5"}});
  EXPECT_EQ(m.status, 416);
  EXPECT_EQ(m.header("content-range"), "bytes */20");
  EXPECT_EQ(m.body, "Cannot serve multipart range requests");
}

TEST_F(PanelFilesTest, RangeOnEmptyFileIsUnsatisfiable) {
  // With no bytes there is no offset 0, so even the smallest range fails, while a request without
  // a range is an ordinary 200.
  write_file(root_ / "empty.txt", "");
  Response whole = get("/empty.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "0");
  Response r = get("/empty.txt", {{"range", "bytes=0-0"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("content-range"), "bytes */0");
}

TEST_F(PanelFilesTest, RangeThatIsNotPlainTextIsIgnored) {
  write_file(root_ / "data.txt", "0123456789");
  // The byte 0x80 is not ASCII, so the header is treated as absent and the whole file is sent.
  // Malformed plain text such as "bytes=x" gets 416 instead.
  Response r = get("/data.txt", {{"range", "bytes=0-1\x80"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
}

TEST_F(PanelFilesTest, RangeOnFallbackIndex) {
  // "/route" does not exist, so the range is cut from the index that replaces it: offsets 0 to 4
  // are its first five bytes.
  Response r = get("/route", {{"range", "bytes=0-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, kIndex.substr(0, 5));
  EXPECT_EQ(r.header("content-type"), "text/html");
}

TEST_F(PanelFilesTest, LargeFilesAreServedWhole) {
  // The fixed seed repeats the same bytes in every run, and varied bytes reveal a shifted or
  // repeated piece that a uniform fill would hide.
  std::mt19937 rng(7);
  // The first two sizes lie at 64 KiB and one byte above it; the third spans several such lengths.
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}, std::size_t{300000}}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    write_file(root_ / "big.bin", data);
    Response r = get("/big.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-length"), std::to_string(size));
    EXPECT_TRUE(r.body == data) << size;

    Response part = get("/big.bin", {{"range", "bytes=65530-200000"}});
    EXPECT_EQ(part.status, 206);
    // The end is cut to the last byte of the file. Size 65536 gives 65535 and a part of 6 bytes,
    // 65537 gives 7, and 300000 keeps 200000, so 134471 bytes.
    std::uint64_t last = std::min<std::uint64_t>(200000, size - 1);
    EXPECT_TRUE(part.body == data.substr(65530, last - 65530 + 1)) << size;
  }
}

TEST_F(PanelFilesTest, FilesInMemoryAreAnsweredWithoutWaiting) {
  // Where such reads are refused the non-waiting path may decline, and the demand below would not
  // be fair.
  if (!reads_without_waiting(root_ / "index.html")) GTEST_SKIP() << "this file system always waits";
  write_file(root_ / "big.bin", std::string(200000, 'x'));
  for (const char* target : {"/assets/app.js", "/", "/settings", "/assets/app.js?v=2", "/big.bin"}) {
    get(target);
    // The get just before has read the file, so its data should be in memory. That call alone
    // would accept a declined answer; this line does not.
    EXPECT_TRUE(bv::serve_panel_file_now(root_, make("GET", target)).has_value()) << target;
  }
  // Only GET and HEAD are served by the file service.
  EXPECT_FALSE(bv::serve_panel_file_now(root_, make("POST", "/")).has_value());
}

TEST_F(PanelFilesTest, MissingPanelDirectory) {
  const fs::path gone = base_ / "gone";
  // With no panel folder this callback answers GET and HEAD of "/"; the other requests tried below
  // get a bare 404.
  auto health = [] { return bv::json_response(R"({"ok":true})"); };

  Response g = serve(gone, make("GET", "/"), health);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.header("content-type"), "application/json");
  EXPECT_EQ(g.body, R"({"ok":true})");
  // "/" would carry no-cache if the panel existed, but here the health reply is passed on without
  // it.
  EXPECT_FALSE(has(g, "cache-control"));

  Response h = serve(gone, make("HEAD", "/"), health);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-type"), "application/json");

  struct Case {
    const char* method;
    const char* target;
  };
  for (const Case& c : {Case{"GET", "/index.html"}, Case{"POST", "/"}, Case{"POST", "/anything"},
                        Case{"GET", "/assets/app.js"}, Case{"GET", "/?x=1"}}) {
    Response r = serve(gone, make(c.method, c.target), health);
    if (std::string_view(c.target) == "/?x=1") {
      // The query is not part of the path: still the health reply.
      EXPECT_EQ(r.status, 200);
      continue;
    }
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_TRUE(r.body.empty());
    // No allow header either: a missing root is noticed before the method is judged, so POST gives
    // 404 and not 405.
    EXPECT_TRUE(r.headers.empty());
  }
  // Without a health reply at hand, GET / is a plain 404 as well.
  Response none = serve(gone, make("GET", "/"));
  EXPECT_EQ(none.status, 404);
}

TEST_F(PanelFilesTest, PanelRootThatIsAFileCountsAsMissing) {
  // The path exists but is not a folder, so there is no index to fall back on.
  Response r = serve(base_ / "secret", make("GET", "/index.html"));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(serve("", make("GET", "/x")).status, 404);
}

TEST_F(PanelFilesTest, NewRootTakesEffectOnNextRequest) {
  // The root comes with each request. The same target is asked under both roots, so names or bytes
  // remembered from the first must not answer for the second.
  const fs::path other = base_ / "panel2";
  write_file(other / "index.html", "second");
  EXPECT_EQ(get("/").body, kIndex);
  EXPECT_EQ(serve(other, make("GET", "/")).body, "second");
}

}  // namespace
