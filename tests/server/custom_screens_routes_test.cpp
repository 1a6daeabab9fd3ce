// The screen package routes, the secrets route, the preview and the icon
// dictionary over real HTTP; fake data sources on 127.0.0.1 only.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "json/write.hpp"
#include "support/directory_sync.hpp"
#include "support/events.hpp"
#include "support/http_test_server.hpp"
#include "support/json_parse.hpp"
#include "support/live_server.hpp"

using namespace bv;
using bv::test::HttpTestServer;
using bv::test::ScriptedReply;
using json::Json;
using test::parse_keeping_duplicates;

namespace {

// Pastes its arguments into the JSON as raw text, with no escaping: `id` must need no escapes, and
// `sources` and `root` must be complete JSON values. The default root shows {{c.hh}}, which refers
// to the clock source named c, so a caller that passes sources without c passes its own root too.
std::string package(const std::string& id, const std::string& sources = R"({"c":{"type":"clock"}})",
                    const std::string& root = R"({"type":"text","text":"{{c.hh}}"})") {
  return R"({"format":"brimvale.screen/1","id":")" + id +
         R"(","name":"Mine","author":"Me","version":"1.0.0","size":{"widthM":0.5,"heightM":0.3},"sources":)" + sources +
         R"(,"root":)" + root + "}";
}

// A fake source's answer: `body` as JSON.
ScriptedReply json_reply(const std::string& body) {
  ScriptedReply r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  return r;
}

// `extra` is pasted right after the number 60, still inside the feed object, so it has to begin
// with a comma, as in `,"headers":{...}`. The clock named c is kept beside the feed so that the
// default root of package() still refers to a source that exists.
std::string http_sources(const std::string& url, const std::string& extra = "") {
  return R"({"feed":{"type":"http","url":")" + url + R"(","intervalSecs":60)" + extra + R"(},"c":{"type":"clock"}})";
}

// Builds one entry for PUT /api/screens; the caller adds the square brackets and the commas
// between entries. The yaw goes through std::to_string, so -40 is written as -40.000000, which is
// still a JSON number. Tests that place two screens pass 40 for the second, so the two do not
// share a direction.
std::string screen_json(const std::string& id, const std::string& custom_id, const std::string& slot = "free",
                        double yaw = -40) {
  return R"({"id":")" + id + R"(","slot":")" + slot + R"(","kind":"custom","customId":")" + custom_id +
         R"(","yawDeg":)" + std::to_string(yaw) + R"(,"pitchDeg":0,"distanceM":2,"widthM":0.5,"heightM":0.3})";
}

class CustomScreens : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each TEST_F, so each test starts with its own server and
  // data folder. The list sizes expected below rely on this: nothing imported by one test is seen
  // by another.
  test::Server s;
  std::filesystem::path folder() const { return s.dir.path() / "data" / "custom-screens"; }
  Response import(const std::string& body) { return s.call("POST", "/api/custom-screens", {}, body); }
};

TEST_F(CustomScreens, FreshListHoldsTheBuiltInPacks) {
  Response r = s.call("GET", "/api/custom-screens");
  ASSERT_EQ(r.status, 200);
  Json list = parse_keeping_duplicates(r.body);
  // Other tests build on this number: 20 is the built-in packs plus one package, 21 is the
  // built-in packs plus two. Adding or removing a built-in pack means changing those counts and
  // the indexes 19 and 20 as well.
  ASSERT_EQ(list.size(), 19u);
  EXPECT_EQ(list[0]["id"], "agent-limits");
  EXPECT_EQ(list[0]["builtin"], true);
  EXPECT_EQ(list[0]["valid"], true);
  EXPECT_EQ(json::write(list[0]["size"]), R"({"widthM":0.9,"heightM":0.3})");
  // The comparison is strict, so it proves both that the ids ascend and that no id is listed
  // twice.
  for (std::size_t i = 1; i < list.size(); ++i)
    EXPECT_LT(list[i - 1]["id"].get<std::string>(), list[i]["id"].get<std::string>());
}

TEST_F(CustomScreens, ImportStoresThePackageWithoutAuthorization) {
  // The subscription and the revision are taken before the import, so that the event it sends
  // lands in `rx` and the revision has a starting point to be compared with.
  auto rx = s.app->events->subscribe();
  const std::uint64_t before = test::current_revision(*s.app);
  Response r = import(
      package("my-feed", http_sources("https://api.example.com/x",
                                      R"(,"headers":{"Accept":"application/json","Authorization":"Bearer in-file"})")));
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = parse_keeping_duplicates(r.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["strippedAuthorization"], true);
  EXPECT_EQ(json::write(reply["hosts"]), R"(["api.example.com"])");
  EXPECT_EQ(reply["package"]["id"], "my-feed");
  EXPECT_EQ(reply["package"]["builtin"], false);
  // The stripped value must not come back in the reply either; the flag strippedAuthorization is
  // how the caller learns that something was taken out.
  EXPECT_EQ(r.body.find("in-file"), std::string::npos);

  const std::string file = test::read_file(folder() / "my-feed.bvscreen");
  EXPECT_EQ(file.find("Authorization"), std::string::npos);
  // The body was sent compact, but the file is indented by two spaces per level: "sources" sits
  // one level deep with its opening brace at the end of the line.
  EXPECT_NE(file.find("\n  \"sources\": {\n"), std::string::npos) << file;
  // Calling back() on an empty string is undefined, so the test stops here if the file could not
  // be read.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  // Together with the line above, this asks for exactly one newline at the end of the file.
  EXPECT_NE(file[file.size() - 2], '\n');

  // One import raises the revision by exactly one and sends exactly one event, although it changes
  // both the file and the package table.
  EXPECT_EQ(test::current_revision(*s.app), before + 1);
  auto events = test::drain_events(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "dock.snapshot");

  // A second import of the same id replaces it.
  Response again = import(package("my-feed"));
  // The replacement has just the clock, so the old address must be gone from the file and nothing
  // is stripped. The list then has 20 entries, 19 built-in packs and this one, which shows that
  // the second import did not add a second record.
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(parse_keeping_duplicates(again.body)["strippedAuthorization"], false);
  EXPECT_EQ(test::read_file(folder() / "my-feed.bvscreen").find("api.example.com"), std::string::npos);
  EXPECT_EQ(parse_keeping_duplicates(s.call("GET", "/api/custom-screens").body).size(), 20u);
}

TEST_F(CustomScreens, ImportRefusals) {
  struct Case {
    std::string body;
    int status;
    std::vector<std::string> errors;  // empty: only the first message is checked by prefix
    std::string message_prefix;
  };
  // Starts as 65536 spaces, and replace() then overwrites as many characters as `valid` has, so
  // the length stays 65536. JSON allows blanks after the value, so this is a correct package of
  // exactly the largest size, one byte below the first refused case.
  std::string exact(65536, ' ');
  const std::string valid = package("padded");
  exact.replace(0, valid.size(), valid);
  // The first body is blanks alone and would not parse, yet the one error expected is about its
  // size, so the size check has to come before parsing. The last body breaks two rules at once, a
  // wrong format and an id of two characters where three are the least, and both must be reported,
  // in this order.
  const std::vector<Case> cases = {
      {std::string(65537, ' '), 400, {"屏幕包大小 65537 字节，超过上限 64 KB"}, ""},
      {"{\"a\":", 400, {}, "屏幕包不是有效的 JSON："},
      {package("weather"), 409, {"「weather」是内置屏幕包，不能覆盖"}, ""},
      {R"({"format":"x","id":"ab","name":"N","author":"A","version":"1.0.0","size":{"widthM":1,"heightM":1},"root":{"type":"spacer"}})",
       400,
       {"format 必须是「brimvale.screen/1」", "id「ab」无效：只能使用 3~40 位小写字母、数字或 -"},
       ""},
  };
  for (const auto& c : cases) {
    Response r = import(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    Json reply = parse_keeping_duplicates(r.body);
    EXPECT_EQ(reply["ok"], false);
    // The text after the prefix depends on the parser's own wording, so it is left open; the
    // number of errors is still fixed at one.
    if (c.errors.empty()) {
      EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message_prefix)) << r.body;
      EXPECT_EQ(reply["errors"].size(), 1u);
    } else {
      // `message` repeats the first entry of `errors`, so a client that shows a single line still
      // has a reason to show.
      EXPECT_EQ(reply["message"], c.errors.front());
      EXPECT_EQ(reply["errors"].get<std::vector<std::string>>(), c.errors);
    }
  }
  // Exactly 64 KB is looked at.
  EXPECT_EQ(import(exact).status, 200);
  // The refused import of a built-in id must leave no file behind that could stand in for the
  // pack, and neither the refusals nor the accepted import may leave temporary files.
  EXPECT_FALSE(std::filesystem::exists(folder() / "weather.bvscreen"));
  EXPECT_TRUE(test::temp_files(folder()).empty());
}

TEST_F(CustomScreens, ImportedPackagesCanBeShownAndOthersNot) {
  // The reference to the package is checked when the screens are saved, so an id that is not
  // installed is refused with 400, and the message names both the screen and the package.
  Response refused = s.put_json("/api/screens", "[" + screen_json("a", "not-there") + "]");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(parse_keeping_duplicates(refused.body)["message"], "自定义屏「a」引用的屏幕包「not-there」未安装");
  ASSERT_EQ(import(package("shown")).status, 200);
  Response ok = s.put_json("/api/screens",
                           "[" + screen_json("a", "shown") + "," + screen_json("b", "agent-limits", "free", 40) + "]");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The dock snapshot carries the template and data of each shown package.
  Json state = parse_keeping_duplicates(s.call("GET", "/api/state").body);
  EXPECT_EQ(state["customScreens"]["shown"]["template"]["root"]["type"], "text");
  // A clock needs no data from the server, so its value in the snapshot is null.
  EXPECT_TRUE(state["customScreens"]["shown"]["data"]["c"].is_null());
}

TEST_F(CustomScreens, HideAndShow) {
  // Takes a new snapshot of the store at each call, so the checks below see the state after the
  // latest PATCH.
  auto hidden_list = [&] { return s.app->store->snapshot_state().hiddenCustom; };
  Response r =
      s.call("PATCH", "/api/custom-screens/agent-limits", {{"content-type", "application/json"}}, R"({"hidden":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_keeping_duplicates(r.body)["hidden"], true);
  s.call("PATCH", "/api/custom-screens/weather", {{"content-type", "application/json"}}, R"({"hidden":true})");
  s.call("PATCH", "/api/custom-screens/agent-limits", {{"content-type", "application/json"}}, R"({"hidden":true})");
  // The list keeps the order of hiding. agent-limits was hidden first, then weather, then
  // agent-limits again; the repeat moves it to the end and adds no second entry, which gives
  // weather, agent-limits.
  EXPECT_EQ(hidden_list(), (std::vector<std::string>{"weather", "agent-limits"}));
  r = s.call("PATCH", "/api/custom-screens/agent-limits", {{"content-type", "application/json"}},
             R"({"hidden":false})");
  EXPECT_EQ(parse_keeping_duplicates(r.body)["hidden"], false);
  EXPECT_EQ(hidden_list(), (std::vector<std::string>{"weather"}));

  Response missing =
      s.call("PATCH", "/api/custom-screens/nope-pack", {{"content-type", "application/json"}}, R"({"hidden":true})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(parse_keeping_duplicates(missing.body)["message"], "屏幕包不存在");
  // The number 1 is not accepted in place of true, and the empty object below is refused as well:
  // `hidden` must be present and a boolean. Any error status will do here.
  EXPECT_GE(
      s.call("PATCH", "/api/custom-screens/weather", {{"content-type", "application/json"}}, R"({"hidden":1})").status,
      400);
  EXPECT_GE(s.call("PATCH", "/api/custom-screens/weather", {{"content-type", "application/json"}}, "{}").status, 400);

  test::block_saves(s.dir.path() / "data");
  Response failed =
      s.call("PATCH", "/api/custom-screens/weather", {{"content-type", "application/json"}}, R"({"hidden":false})");
  // A change that cannot be saved must be answered with an error, not with the new value. The
  // general message says nothing of paths or system errors. Saves stay blocked from here on, so
  // checks that need a successful write belong above.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(parse_keeping_duplicates(failed.body)["message"], "无法保存或读取本地数据");
}

TEST_F(CustomScreens, DeleteRemovesFileSecretsAndScreens) {
  // The steps up to the DELETE give the package one of everything that has to be cleaned up: a
  // file, a stored secret, an entry in the hidden list and screens that show it.
  ASSERT_EQ(import(package("gone-soon", http_sources("https://x.example/a"))).status, 200);
  ASSERT_EQ(s.put_json("/api/custom-screens/gone-soon/secrets", R"({"feed":"Bearer s"})").status, 200);
  ASSERT_EQ(
      s.call("PATCH", "/api/custom-screens/gone-soon", {{"content-type", "application/json"}}, R"({"hidden":true})")
          .status,
      200);
  Response put = s.put_json(
      "/api/screens", "[" + screen_json("a", "gone-soon") + "," + screen_json("b", "gone-soon", "bottom", 40) + "]");
  ASSERT_EQ(put.status, 200) << put.body;

  Response r = s.call("DELETE", "/api/custom-screens/gone-soon");
  ASSERT_EQ(r.status, 200) << r.body;
  // Two screens showed the package, but the count is 1: the screen in the free slot is removed,
  // while b in the bottom slot stays, as the state check below confirms.
  EXPECT_EQ(r.body, R"({"ok":true,"removedScreens":1})");
  EXPECT_FALSE(std::filesystem::exists(folder() / "gone-soon.bvscreen"));
  // Removing the last secret leaves an empty object in the file; the file itself is not deleted.
  EXPECT_EQ(test::read_file(s.dir.path() / "data" / "secrets.json"), "{}\n");
  auto state = s.app->store->snapshot_state();
  ASSERT_EQ(state.screens.size(), 1u);
  EXPECT_EQ(state.screens[0].id, "b");
  EXPECT_TRUE(state.hiddenCustom.empty());

  // With the record gone, a second DELETE finds nothing and answers 404, not another success.
  EXPECT_EQ(s.call("DELETE", "/api/custom-screens/gone-soon").status, 404);
  Response builtin = s.call("DELETE", "/api/custom-screens/agent-limits");
  EXPECT_EQ(builtin.status, 400);
  EXPECT_EQ(parse_keeping_duplicates(builtin.body)["message"], "内置屏幕包不可卸载，可以隐藏");
  // %2F decodes to a slash, so the id reads ../state, which as a path from the package folder
  // would lead up into the data folder. It must be treated as an unknown package, and state.json
  // must still be there afterwards.
  Response slash = s.call("DELETE", "/api/custom-screens/..%2Fstate");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(parse_keeping_duplicates(slash.body)["message"], "屏幕包不存在");
  EXPECT_TRUE(std::filesystem::exists(s.dir.path() / "data" / "state.json"));
}

TEST_F(CustomScreens, ExportAttachesThePackageFile) {
  Response r = s.call("GET", "/api/custom-screens/agent-limits/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"agent-limits.bvscreen\"");
  EXPECT_TRUE(r.header("content-type").starts_with("application/json"));
  // The export ends in a newline, like the stored files, so a built-in pack comes out in the same
  // form as an imported one.
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(parse_keeping_duplicates(r.body)["id"], "agent-limits");
  EXPECT_EQ(s.call("GET", "/api/custom-screens/nope-pack/export").status, 404);
}

TEST_F(CustomScreens, SecretsAreStoredApartAndNeverShown) {
  const std::string secret = "Bearer very-secret-value";
  ASSERT_EQ(import(package("with-key", http_sources("https://x.example/a"))).status, 200);
  // Collects the answers, refusals included, so that one loop at the end can search them all for
  // the secret. A new request whose answer could carry the value should be added here too.
  std::vector<Response> replies;
  replies.push_back(s.put_json("/api/custom-screens/with-key/secrets", R"({"feed":")" + secret + R"("})"));
  ASSERT_EQ(replies.back().status, 200) << replies.back().body;
  EXPECT_EQ(replies.back().body, R"({"ok":true,"secrets":["feed"]})");
  const auto path = s.dir.path() / "data" / "secrets.json";
  EXPECT_EQ(test::read_file(path), "{\n  \"with-key\": {\n    \"feed\": \"" + secret + "\"\n  }\n}\n");
  // Only the owner may read or write the file, since it holds the values in plain text.
  EXPECT_EQ(test::mode_of(path), 0600u);

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string bad = "数据源「feed」的 Authorization 必须是不含换行的字符串（≤ 1024 字节）或 null";
  // The first case names c, which exists but is a clock and so takes no Authorization. In the
  // second, \t stands in a raw string, so it reaches the server as a JSON escape and becomes a tab
  // character. The last is one byte over the limit of 1024; the exact limit is accepted further
  // down.
  const std::vector<Case> cases = {
      {R"({"c":"x"})", 400, "「c」不是该屏幕包的 http 数据源"},
      {R"({"feed":"a\tb"})", 400, bad},
      {R"({"feed":5})", 400, bad},
      {R"({"feed":")" + std::string(1025, 'x') + R"("})", 400, bad},
  };
  for (const auto& c : cases) {
    replies.push_back(s.put_json("/api/custom-screens/with-key/secrets", c.body));
    EXPECT_EQ(replies.back().status, c.status) << c.body;
    EXPECT_EQ(parse_keeping_duplicates(replies.back().body)["message"], c.message);
  }
  replies.push_back(s.put_json("/api/custom-screens/nope-pack/secrets", "{}"));
  EXPECT_EQ(replies.back().status, 404);
  // An empty object names no source and so changes nothing: feed is still listed, which also shows
  // that the refused requests above did not remove or clear it.
  replies.push_back(s.put_json("/api/custom-screens/with-key/secrets", "{}"));
  EXPECT_EQ(replies.back().body, R"({"ok":true,"secrets":["feed"]})");
  // The next three answers must stay last and in this order, because the list is picked out below
  // as the third from the end.
  replies.push_back(s.call("GET", "/api/custom-screens"));
  replies.push_back(s.call("GET", "/api/custom-screens/with-key/export"));
  replies.push_back(s.call("GET", "/api/state"));
  Json listed = parse_keeping_duplicates(replies[replies.size() - 3].body);
  for (const Json& rec : listed)
    if (rec["id"] == "with-key") {
      EXPECT_EQ(json::write(rec["secrets"]), R"(["feed"])");
    }
  // Searches for a piece of the value rather than the whole, so a shortened or partly masked
  // secret would be caught too.
  for (const Response& r : replies) EXPECT_EQ(r.body.find("very-secret"), std::string::npos) << r.body;

  // A value of 1024 bytes is taken; blanks remove, and an emptied package leaves the file.
  EXPECT_EQ(
      s.put_json("/api/custom-screens/with-key/secrets", R"({"feed":")" + std::string(1024, 'k') + R"("})").status,
      200);
  EXPECT_EQ(s.put_json("/api/custom-screens/with-key/secrets", R"({"feed":"   "})").body,
            R"({"ok":true,"secrets":[]})");
  EXPECT_EQ(test::read_file(path), "{}\n");
}

TEST_F(CustomScreens, IconDictionary) {
  Response r = s.call("GET", "/api/icons");
  ASSERT_EQ(r.status, 200);
  Json icons = parse_keeping_duplicates(r.body);
  EXPECT_EQ(icons["size"], 24);
  ASSERT_EQ(icons["icons"].size(), 16u);
  EXPECT_EQ(icons["icons"].begin().key(), "bolt");
  // Keys come in ascending order, so the first and last names fix both ends of the dictionary;
  // end() is stepped back once to reach the last entry.
  EXPECT_EQ((--icons["icons"].end()).key(), "window");
  for (const auto& [name, icon] : icons["icons"].items()) {
    // Each grid is square and matches the `size` of 24 sent with the dictionary: 24 rows of 24
    // characters.
    ASSERT_EQ(icon["grid"].size(), 24u) << name;
    for (const auto& row : icon["grid"]) EXPECT_EQ(row.get<std::string>().size(), 24u);
  }
}

TEST_F(CustomScreens, Preview) {
  HttpTestServer fake;
  ScriptedReply html;
  html.headers.emplace_back("Content-Type", "text/html");
  html.body = "<html></html>";
  fake.route("/html", html);
  fake.route("/data", json_reply(R"({"n":1})"));

  ASSERT_EQ(import(package("no-sources", "{}", R"({"type":"spacer"})")).status, 200);
  Response empty = s.call("POST", "/api/custom-screens/no-sources/preview");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Compared as a whole string, so the order of the keys counts as well. With no sources, data is
  // an empty object and errors an empty array; neither key is left out.
  EXPECT_EQ(empty.body,
            R"({"template":{"root":{"type":"spacer"},"size":{"widthM":0.5,"heightM":0.3}},"data":{},"errors":[]})");

  // The failing source comes first on purpose of the order: `good` is fetched after it, so the
  // test shows that one bad answer does not end the preview. The clock rounds it off as a source
  // that needs no request.
  ASSERT_EQ(import(package("two-feeds",
                           R"({"bad":{"type":"http","url":")" + fake.url("/html") +
                               R"(","intervalSecs":60},"good":{"type":"http","url":")" + fake.url("/data") +
                               R"(","intervalSecs":60},"c":{"type":"clock"}})",
                           R"({"type":"text","text":"{{good.n}}"})"))
                .status,
            200);
  ASSERT_EQ(s.put_json("/api/custom-screens/two-feeds/secrets", R"({"good":"Bearer k"})").status, 200);
  Response r = s.call("POST", "/api/custom-screens/two-feeds/preview");
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = parse_keeping_duplicates(r.body);
  // A source that failed and a clock both read null; the errors list tells them apart, with an
  // entry for `bad` and none for c. The preview as a whole still answers 200.
  EXPECT_EQ(json::write(reply["data"]), R"({"bad":null,"good":{"n":1},"c":null})");
  EXPECT_EQ(json::write(reply["errors"]), R"(["bad：响应不是 application/json"])");
  auto seen = fake.requests();
  // Two requests in all: one per http source, with no retry after the wrong content type. They
  // arrive in the order of the package, which is why index 1 is the request for `good`.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer k");
  // The preview stores nothing.
  std::lock_guard lock(s.app->custom_data.mu);
  // The lock lives until the end of the test, so the previews below are answered while
  // `custom_data.mu` is held. A preview that came to need this mutex would hang here.
  EXPECT_TRUE(s.app->custom_data.value.empty());

  EXPECT_EQ(s.call("POST", "/api/custom-screens/nope-pack/preview").status, 404);

  // An agents source reads the usage limits when none are stored yet.
  Response agents = s.call("POST", "/api/custom-screens/agent-limits/preview");
  ASSERT_EQ(agents.status, 200) << agents.body;
  Json limits = parse_keeping_duplicates(agents.body)["data"]["agents"];
  EXPECT_TRUE(limits.is_object()) << agents.body;
  EXPECT_TRUE(limits.contains("codex"));
  EXPECT_TRUE(limits.contains("claude"));
}

// Previews wait on their sources on the fetch pool: the writes queued behind
// them still find the disk pool free.
TEST_F(CustomScreens, SlowPreviewsLeaveWritesAnswering) {
  using namespace std::chrono_literals;
  // Declared before `source`, so on an early exit the source is destroyed first. That order
  // matters because a future from std::async waits for its task in its destructor, and the
  // previews wait for the source.
  std::vector<std::future<Response>> previews;
  auto source = std::make_unique<HttpTestServer>();
  ScriptedReply stall;
  stall.mode = ScriptedReply::Mode::Stall;
  source->route("/slow", stall);
  ASSERT_EQ(import(package("slow-feed", http_sources(source->url("/slow")))).status, 200);

  for (int k = 0; k < 16; ++k)
    previews.push_back(
        std::async(std::launch::async, [this] { return s.call("POST", "/api/custom-screens/slow-feed/preview"); }));
  // The write is sent once previews are known to be stuck at the source. Two connections are
  // enough to go on, since not all 16 previews need to be fetching at the same time; the deadline
  // keeps a broken fetch from looping forever.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (source->connections() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(source->connections(), 2u);

  auto todo = std::async(std::launch::async, [this] { return s.post_json("/api/todos", R"({"title":"Buy milk"})"); });
  // The result has to be noted before the source hangs up. Afterwards the POST would succeed in
  // any case, and get() alone could not tell whether it had waited behind the previews.
  const bool answered = todo.wait_for(3s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "POST /api/todos waited behind the previews";
  // The source hangs up: every preview ends, with the source's error.
  source.reset();
  EXPECT_EQ(todo.get().status, 200);
  for (auto& p : previews) {
    Response r = p.get();
    ASSERT_EQ(r.status, 200) << r.body;
    Json reply = parse_keeping_duplicates(r.body);
    EXPECT_TRUE(reply["data"]["feed"].is_null()) << r.body;
    // A source that hangs up counts as a failed source, not as a failed request: status 200, null
    // data and one error for the feed.
    EXPECT_EQ(reply["errors"].size(), 1u) << r.body;
  }
}

}  // namespace

namespace {

TEST(CustomScreenFiles, InvalidFilesAreListedReplacedAndRemoved) {
  // The files are written in the configuration callback so that they are already in place when the
  // server first reads the folder. One is cut off in the middle of a string; the other is valid
  // JSON but an array.
  test::Server s(nullptr, true, [](ServerStartConfig& c) {
    std::filesystem::create_directories(c.data_dir / "custom-screens");
    test::write_file(c.data_dir / "custom-screens" / "torn.bvscreen", R"({"format":"brim)");
    test::write_file(c.data_dir / "custom-screens" / "fixed.bvscreen", "[]");
  });
  const auto folder = s.dir.path() / "data" / "custom-screens";
  Json list = parse_keeping_duplicates(s.call("GET", "/api/custom-screens").body);
  // The 19 built-in packs take indexes 0 to 18, and the two broken files follow in the order of
  // their ids, fixed before torn. A file that cannot be used is still listed under its file name,
  // with its errors.
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list[19]["id"], "fixed");
  EXPECT_EQ(json::write(list[19]["errors"]), R"(["屏幕包必须是 JSON 对象"])");
  EXPECT_EQ(list[20]["id"], "torn");
  EXPECT_EQ(list[20]["valid"], false);
  EXPECT_TRUE(list[20]["size"].is_null());

  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package("fixed")).status, 200);
  list = parse_keeping_duplicates(s.call("GET", "/api/custom-screens").body);
  // Still 21: the import replaced the invalid record and did not add one. Where `fixed` is listed
  // now is left open, so it is looked up by id below.
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list[20]["id"], "torn");
  for (const Json& rec : list)
    if (rec["id"] == "fixed") {
      EXPECT_EQ(rec["valid"], true);
    }

  // An invalid package can be removed by its id like any other, though nothing could be read from
  // its content.
  Response r = s.call("DELETE", "/api/custom-screens/torn");
  EXPECT_EQ(r.body, R"({"ok":true,"removedScreens":0})");
  EXPECT_FALSE(std::filesystem::exists(folder / "torn.bvscreen"));
  EXPECT_EQ(parse_keeping_duplicates(s.call("GET", "/api/custom-screens").body).size(), 20u);
}

TEST(CustomScreenFiles, FailedWritesChangeNothing) {
  test::Server s;
  const auto data = s.dir.path() / "data";
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package("kept-pack")).status, 200);
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package("with-key", http_sources("https://x.example/a"))).status,
            200);
  // The folder gives way to a file: neither a write nor a removal can succeed.
  std::filesystem::rename(data / "custom-screens", data / "moved");
  // With a plain file at this path, nothing can be created or deleted inside custom-screens, while
  // the rest of the data folder still works.
  test::write_file(data / "custom-screens", "in the way");

  Response imported = s.call("POST", "/api/custom-screens", {}, package("new-pack"));
  EXPECT_EQ(imported.status, 500);
  EXPECT_EQ(parse_keeping_duplicates(imported.body)["message"], "无法保存或读取本地数据");
  Response removed = s.call("DELETE", "/api/custom-screens/kept-pack");
  EXPECT_EQ(removed.status, 500);
  Json list = parse_keeping_duplicates(s.call("GET", "/api/custom-screens").body);
  // The expected 21 are the built-in packs, kept-pack and with-key. The failed import must not
  // show up and the failed removal must not take its package away: the table in memory follows the
  // disk.
  EXPECT_EQ(list.size(), 21u);
  bool kept = false, fresh = false;
  for (const Json& rec : list) {
    kept |= rec["id"] == "kept-pack";
    fresh |= rec["id"] == "new-pack";
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(fresh);

  // A secrets file that cannot be written leaves the table as it was.
  std::filesystem::create_directories(data / "secrets.json" / "keep");
  // secrets.json is now a directory with an entry in it, so no file can be written to that path or
  // renamed over it. The error answer must not repeat the value that was sent.
  Response secret = s.put_json("/api/custom-screens/with-key/secrets", R"({"feed":"Bearer never-shown"})");
  EXPECT_EQ(secret.status, 500);
  EXPECT_EQ(secret.body.find("never-shown"), std::string::npos);
  std::lock_guard lock(s.app->custom_secrets.mu);
  EXPECT_TRUE(s.app->custom_secrets.value.empty());
}

}  // namespace

namespace {

TEST(CustomScreenPreview, WeatherFetchesOnlyWhileNothingIsCached) {
  HttpTestServer upstream;
  test::Server s(nullptr, true, [&](ServerStartConfig& c) {
    // The widget addresses set here all lead to the one fake server, so its request count covers
    // whichever of them a preview asks.
    c.widgets.weather_forecast = c.widgets.weather_geocoding = c.widgets.stock_quote = upstream.origin();
    c.widgets.news_hn_api = c.widgets.news_v2ex_api = c.widgets.news_aihot_api = upstream.origin();
    c.widgets.network_fetch_enabled = true;
  });
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {},
                   package("sky-pack", R"({"w":{"type":"weather"}})", R"({"type":"text","text":"{{w.city}}"})"))
                .status,
            200);
  Response first = s.call("POST", "/api/custom-screens/sky-pack/preview");
  ASSERT_EQ(first.status, 200) << first.body;
  // The exact number of requests is left open; what matters is that there is at least one now and
  // none more after the second preview, which must be served from what the first one stored.
  const std::size_t asked = upstream.requests().size();
  EXPECT_GE(asked, 1u);
  EXPECT_TRUE(parse_keeping_duplicates(first.body)["data"]["w"].is_object()) << first.body;
  Response second = s.call("POST", "/api/custom-screens/sky-pack/preview");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(upstream.requests().size(), asked);
}

}  // namespace

namespace {

std::string secrets_file(const test::Server& s) { return test::read_file(s.dir.path() / "data" / "secrets.json"); }

// Asks the server for the list again at each call and returns JSON null when the id is not there,
// so callers test is_null() to tell a missing package from a listed one.
Json record_of(test::Server& s, const std::string& id) {
  for (const Json& rec : parse_keeping_duplicates(s.call("GET", "/api/custom-screens").body))
    if (rec["id"] == id) return rec;
  return nullptr;
}

TEST(CustomScreenSecrets, AReplacedPackageKeepsOnlySecretsOfSourcesOnTheSameOrigin) {
  test::Server s;
  struct Case {
    std::string before, after;
    bool kept;
  };
  // An origin is scheme, host and port. The first two rows keep the secret: path and query do not
  // count, letter case in the host does not count, and 443 is what https uses when no port is
  // given. The others change the host, the port, or the scheme on an unchanged port, and each of
  // these alone must drop it.
  const std::vector<Case> cases = {
      {"https://api.example.com/v1", "https://api.example.com/v2?page=1", true},
      {"https://api.example.com/v1", "https://API.example.com:443/v1", true},
      {"https://api.example.com/v1", "https://evil.example.net/v1", false},
      {"https://api.example.com/v1", "https://api.example.com:8443/v1", false},
      {"http://localhost:3000/v1", "https://localhost:3000/v1", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each row has its own package id and its own value, k0 to k4, so entries kept from earlier
    // rows stay in the file and cannot be mistaken for the current one.
    const std::string id = "moving-" + std::to_string(i);
    ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package(id, http_sources(c.before))).status, 200);
    ASSERT_EQ(s.put_json("/api/custom-screens/" + id + "/secrets", R"({"feed":"Bearer k)" + std::to_string(i) + R"("})")
                  .status,
              200);
    Response again = s.call("POST", "/api/custom-screens", {}, package(id, http_sources(c.after)));
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string expected = c.kept ? R"(["feed"])" : "[]";
    // The outcome is checked in three places: the import reply, a new listing and the file on
    // disk. They must agree, or a dropped value could return at the next start.
    EXPECT_EQ(json::write(parse_keeping_duplicates(again.body)["package"]["secrets"]), expected) << c.after;
    EXPECT_EQ(json::write(record_of(s, id)["secrets"]), expected) << c.after;
    EXPECT_EQ(secrets_file(s).find("\"" + id + "\"") != std::string::npos, c.kept) << c.after << secrets_file(s);
  }
  // The secrets of other packages stay, and a source that is gone takes its value along.
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package("moving-0", R"({"c":{"type":"clock"}})")).status, 200);
  // After the loop, moving-0 and moving-1 were the ones that kept a value. The new moving-0 has no
  // feed source, so its entry goes, and k1 is all that is left.
  EXPECT_EQ(secrets_file(s), "{\n  \"moving-1\": {\n    \"feed\": \"Bearer k1\"\n  }\n}\n");
}

TEST(CustomScreenSecrets, ASourceMovedToAnotherHostIsFetchedWithoutTheStoredValue) {
  HttpTestServer fake;
  const ScriptedReply data = json_reply("1");
  fake.route("/data", data);
  test::Server s;
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package("moved", http_sources(fake.url("/data")))).status, 200);
  ASSERT_EQ(s.put_json("/api/custom-screens/moved/secrets", R"({"feed":"Bearer for-127"})").status, 200);
  ASSERT_EQ(s.call("POST", "/api/custom-screens/moved/preview").status, 200);
  // Same port, another host name: another origin.
  const std::string elsewhere = "http://localhost:" + std::to_string(fake.port()) + "/data";
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package("moved", http_sources(elsewhere))).status, 200);
  Response r = s.call("POST", "/api/custom-screens/moved/preview");
  ASSERT_EQ(r.status, 200) << r.body;
  // The fetch at the new address must still work and return its data; what is held back is the
  // stored header, not the request.
  EXPECT_EQ(json::write(parse_keeping_duplicates(r.body)["data"]["feed"]), "1");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer for-127");
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
}

// The preview copies the package and then fetches its sources one by one:
// the second is fetched at its old address after an import moved it and a
// value was saved for the new one.
TEST(CustomScreenSecrets, APreviewOfAReplacedPackageSendsNoValueOfItsNewAddress) {
  using namespace std::chrono_literals;
  // Held by pointer so that the test can close the connection at a moment of its choosing with
  // reset().
  auto stalling = std::make_unique<HttpTestServer>();
  ScriptedReply stall;
  stall.mode = ScriptedReply::Mode::Stall;
  stalling->route("/slow", stall);
  HttpTestServer old_host, new_host;
  const ScriptedReply data = json_reply("1");
  old_host.route("/data", data);
  new_host.route("/data", data);
  // Both versions of the package have the same id and the same source names; only the address of
  // `second` differs. `first` stays at the stalling server and is listed first, so the preview is
  // stuck there while the package is replaced.
  auto two_sources = [&](const std::string& second_url) {
    return package("two-step",
                   R"({"first":{"type":"http","url":")" + stalling->url("/slow") +
                       R"(","intervalSecs":60},"second":{"type":"http","url":")" + second_url +
                       R"(","intervalSecs":60}})",
                   R"({"type":"spacer"})");
  };
  test::Server s;
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, two_sources(old_host.url("/data"))).status, 200);
  auto preview = std::async(std::launch::async, [&] { return s.call("POST", "/api/custom-screens/two-step/preview"); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stalling->connections() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Once the connection is open, the preview is working from its copy of the old package.
  // Importing before this point could let it start with the new package, and the test would prove
  // nothing.
  ASSERT_GE(stalling->connections(), 1u);

  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, two_sources(new_host.url("/data"))).status, 200);
  // Saved under the same package id and source name that the running preview uses. A lookup by
  // these two alone would find this value and send it to the old host.
  ASSERT_EQ(s.put_json("/api/custom-screens/two-step/secrets", R"({"second":"Bearer for-new-host"})").status, 200);
  stalling.reset();  // the first source fails; the preview goes on to the second
  Response r = preview.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::write(parse_keeping_duplicates(r.body)["data"]["second"]), "1") << r.body;
  auto seen = old_host.requests();
  // The old host is asked once and without the header, and the new host not at all: the preview
  // keeps to the addresses it copied, and a stored value goes out only to the origin it was saved
  // for.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_TRUE(new_host.requests().empty());
}

TEST(CustomScreenSecrets, AFailedImportKeepsTheOldPackagesSecrets) {
  HttpTestServer fake;
  const ScriptedReply data = json_reply("1");
  fake.route("/data", data);
  test::Server s;
  const auto dir = s.dir.path() / "data";
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package("kept-keys", http_sources(fake.url("/data")))).status,
            200);
  ASSERT_EQ(s.put_json("/api/custom-screens/kept-keys/secrets", R"({"feed":"Bearer old-host"})").status, 200);
  // Kept as exact text, so that the comparison after the failed import covers the whole file and
  // not just the presence of a key.
  const std::string stored = secrets_file(s);

  // The folder gives way to a file: the package write fails after the
  // secrets of the moved source were dropped.
  std::filesystem::rename(dir / "custom-screens", dir / "moved");
  test::write_file(dir / "custom-screens", "in the way");
  // The new address has another origin, so this import would drop the stored value if it
  // succeeded. Because the package write fails, the old package stays in force and needs its value
  // back.
  Response failed =
      s.call("POST", "/api/custom-screens", {}, package("kept-keys", http_sources("https://x.example/a")));
  EXPECT_EQ(failed.status, 500) << failed.body;

  EXPECT_EQ(secrets_file(s), stored);
  EXPECT_EQ(json::write(record_of(s, "kept-keys")["secrets"]), R"(["feed"])");
  // The package was not hidden, so this PATCH serves to get the record through another route and
  // check that its secrets agree with the list.
  Response shown =
      s.call("PATCH", "/api/custom-screens/kept-keys", {{"content-type", "application/json"}}, R"({"hidden":false})");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(json::write(parse_keeping_duplicates(shown.body)["secrets"]), R"(["feed"])");
  // The old package still fetches its old address with its value.
  ASSERT_EQ(s.call("POST", "/api/custom-screens/kept-keys/preview").status, 200);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old-host");
}

// 63 spark nodes of 60 long numbers: compact it fits 64 KB, but the stored
// file, one value per indented line, does not.
std::string spark_package(const std::string& id) {
  std::string children;
  // In compact form each number takes 14 digits and mostly a comma, so the 3780 numbers come to
  // about 56,700 bytes. In the file each has its own line of 10 blanks, 14 digits, a comma and a
  // newline, about 26 bytes, or some 98,000 in all. The limit of 65536 lies between the two;
  // changes to the counts must keep it there.
  for (int n = 0; n < 63; ++n) {
    std::string values;
    for (int k = 0; k < 60; ++k) values += (k ? "," : "") + std::to_string(10'000'000'000'000 + n * 60 + k);
    children += std::string(n ? "," : "") + R"({"type":"spark","values":[)" + values + "]}";
  }
  return package(id, R"({"c":{"type":"clock"}})", R"({"type":"column","children":[)" + children + "]}");
}

TEST(CustomScreenFiles, AnImportedPackageLoadsAtTheNextStart) {
  const std::string body = spark_package("big-pack");
  ASSERT_LE(body.size(), 65536u);
  // Declared outside the block so that the copied file outlives the first server and can be placed
  // in the second one's data folder.
  test::TempDir kept;
  {
    test::Server s;
    Response imported = s.call("POST", "/api/custom-screens", {}, body);
    ASSERT_EQ(imported.status, 200) << imported.body;
    const auto file = s.dir.path() / "data" / "custom-screens" / "big-pack.bvscreen";
    // Without this the test could pass for the wrong reason: the file has to be larger than the
    // import limit for the load at the next start to mean anything.
    ASSERT_GT(std::filesystem::file_size(file), 65536u);
    EXPECT_NE(test::read_file(file).find("\n          10000000000000,\n"), std::string::npos);
    std::filesystem::copy_file(file, kept / "big-pack.bvscreen");
  }
  test::Server again(nullptr, true, [&](ServerStartConfig& c) {
    std::filesystem::create_directories(c.data_dir / "custom-screens");
    std::filesystem::copy_file(kept / "big-pack.bvscreen", c.data_dir / "custom-screens" / "big-pack.bvscreen");
  });
  Json rec = record_of(again, "big-pack");
  ASSERT_FALSE(rec.is_null());
  // The 64 KB limit for an import body must not be applied as it stands to the stored file, or a
  // package that was accepted would turn invalid at the next start.
  EXPECT_EQ(rec["valid"], true);
  EXPECT_EQ(json::write(rec["errors"]), "[]");
  Response shown = again.put_json("/api/screens", "[" + screen_json("a", "big-pack") + "]");
  EXPECT_EQ(shown.status, 200) << shown.body;
  Json state = parse_keeping_duplicates(again.call("GET", "/api/state").body);
  EXPECT_EQ(state["customScreens"]["big-pack"]["template"]["root"]["children"].size(), 63u);
}

// `call` runs while a writer is held in its flush; its answer, or null when
// it did not come while the writer was held.
std::optional<Response> answered_while_held(test::HeldDirectorySync& held, const std::function<Response()>& call) {
  auto reply = std::async(std::launch::async, call);
  // On a timeout the writer is released before waiting. A call that is blocked behind the writer
  // could not finish otherwise, and both wait() and the future's destructor would hang. The empty
  // result lets the caller report the delay as a failed test.
  if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    held.release();
    reply.wait();
    return std::nullopt;
  }
  return reply.get();
}

TEST(CustomScreenWriters, ReadersDoNotWaitForAnImportFlush) {
  test::Server s;
  // A shown custom screen makes every snapshot read the package table.
  ASSERT_EQ(s.put_json("/api/screens", "[" + screen_json("a", "agent-limits") + "]").status, 200);
  // Set up after the screens were saved and on the package folder alone, so the write it stops is
  // that of the import below.
  test::HeldDirectorySync held(s.dir.path() / "data" / "custom-screens");
  auto imported =
      std::async(std::launch::async, [&] { return s.call("POST", "/api/custom-screens", {}, package("slow-pack")); });
  // The readers must not start before the import has really reached its flush; otherwise they
  // might be answered before it and show nothing about waiting.
  ASSERT_TRUE(held.wait_held(std::chrono::seconds(10)));

  auto state = answered_while_held(held, [&] { return s.call("GET", "/api/state"); });
  ASSERT_TRUE(state) << "GET /api/state waited for the import's flush";
  EXPECT_EQ(state->status, 200);
  auto list = answered_while_held(held, [&] { return s.call("GET", "/api/custom-screens"); });
  ASSERT_TRUE(list) << "the package list waited for the import's flush";
  // Installed only once the file is written.
  EXPECT_EQ(list->body.find("slow-pack"), std::string::npos);

  held.release();
  Response done = imported.get();
  EXPECT_EQ(done.status, 200) << done.body;
  // The other half of the check above: the package is missing from the list during the flush and
  // present once the import has answered.
  EXPECT_FALSE(record_of(s, "slow-pack").is_null());
}

TEST(CustomScreenWriters, ReadersDoNotWaitForASecretsFlush) {
  test::Server s;
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package("keyed", http_sources("https://x.example/a"))).status,
            200);
  ASSERT_EQ(s.put_json("/api/screens", "[" + screen_json("a", "keyed") + "]").status, 200);
  // secrets.json lies directly in the data folder, so this is the folder to hold here. The import
  // and the screens are saved before it, since saving the screens writes to this folder as well.
  test::HeldDirectorySync held(s.dir.path() / "data");
  auto saved = std::async(std::launch::async,
                          [&] { return s.put_json("/api/custom-screens/keyed/secrets", R"({"feed":"Bearer k"})"); });
  ASSERT_TRUE(held.wait_held(std::chrono::seconds(10)));

  auto list = answered_while_held(held, [&] { return s.call("GET", "/api/custom-screens"); });
  ASSERT_TRUE(list) << "the package list waited for the secrets flush";
  auto state = answered_while_held(held, [&] { return s.call("GET", "/api/state"); });
  ASSERT_TRUE(state) << "GET /api/state waited for the secrets flush";
  for (const Json& rec : parse_keeping_duplicates(list->body)) {
    if (rec["id"] == "keyed") {
      // While the flush is held, readers see the state before the save: the new secret counts as
      // stored once its file is written, and is listed after the release.
      EXPECT_EQ(json::write(rec["secrets"]), "[]");
    }
  }

  held.release();
  EXPECT_EQ(saved.get().body, R"({"ok":true,"secrets":["feed"]})");
  EXPECT_EQ(json::write(record_of(s, "keyed")["secrets"]), R"(["feed"])");
}

TEST(CustomScreenWriters, ConcurrentImportsAndSecretSavesKeepEveryChange) {
  test::Server s;
  // Three http sources in one package, so that the three saves below change the same entry of the
  // same file, each with a source of its own.
  const std::string three = R"({"a":{"type":"http","url":"https://x.example/a","intervalSecs":60},)"
                            R"("b":{"type":"http","url":"https://x.example/b","intervalSecs":60},)"
                            R"("c":{"type":"http","url":"https://x.example/c","intervalSecs":60}})";
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package("keyed", three, R"({"type":"spacer"})")).status, 200);
  std::vector<std::future<Response>> replies;
  // The tasks run after the loop has moved on, so each lambda copies its name or number and takes
  // only the server by reference.
  for (const char* name : {"a", "b", "c"})
    replies.push_back(std::async(std::launch::async, [&s, name] {
      return s.put_json("/api/custom-screens/keyed/secrets",
                        std::string(R"({")") + name + R"(":"Bearer )" + name + R"("})");
    }));
  for (int k = 0; k < 3; ++k)
    replies.push_back(std::async(std::launch::async, [&s, k] {
      return s.call("POST", "/api/custom-screens", {}, package("pack-" + std::to_string(k)));
    }));
  // get() waits for each request, so all six are finished before the results are read below.
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200);
  // Each save reads the stored secrets, adds its own and writes the result. If two of them
  // overlapped, the later write would lose the earlier one's value, so all three must be there,
  // listed by name whichever finished first.
  EXPECT_EQ(json::write(record_of(s, "keyed")["secrets"]), R"(["a","b","c"])");
  // The file is compared in full as well, because a value could be present in memory and still
  // have been lost from the last write to disk.
  EXPECT_EQ(secrets_file(s),
            "{\n  \"keyed\": {\n    \"a\": \"Bearer a\",\n    \"b\": \"Bearer b\",\n    \"c\": \"Bearer c\"\n  }\n}\n");
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(record_of(s, "pack-" + std::to_string(k)).is_null()) << k;
}

}  // namespace
