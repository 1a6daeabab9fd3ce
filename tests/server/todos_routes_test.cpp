// The to-do routes over real HTTP.
#include <gtest/gtest.h>

#include <regex>

#include "json/json.hpp"
#include "support/directory_sync.hpp"
#include "support/events.hpp"
#include "support/live_server.hpp"

using namespace bv;
using bv::test::Server;
using json::Json;

namespace {

Json body_json(const Response& r) { return json::parse(r.body, json::DupKeys::Keep).value; }

// The content type is always set, because the create route answers 415 to a JSON body sent as
// text/plain.
Response post_json(Server& s, const std::string& target, const std::string& body) {
  return s.call("POST", target, {{"content-type", "application/json"}}, body);
}
Response patch_json(Server& s, const std::string& target, const std::string& body) {
  return s.call("PATCH", target, {{"content-type", "application/json"}}, body);
}

// Reads through the route and not from the store, so the tests see the list as a client gets it.
// New items are expected at the end.
std::vector<Json> stored_todos(Server& s) { return body_json(s.call("GET", "/api/todos")).get<std::vector<Json>>(); }

// The one snapshot a change published, checked for the next revision.
Json one_snapshot(bv::test::Server& s, BroadcastReceiver<ServerMessage>& rx, std::uint64_t before) {
  // Draining also clears the way for the next check. The caller must read the revision before
  // sending its request, or before + 1 would not match.
  auto events = test::drain_events(rx);
  EXPECT_EQ(events.size(), 1u);
  // EXPECT does not stop the function and ASSERT cannot be used in one that returns a value, so
  // this return keeps events[0] from being read when the list is empty.
  if (events.size() != 1) return nullptr;
  EXPECT_EQ(events[0].type, "dock.snapshot");
  EXPECT_EQ(events[0].message["payload"]["revision"], before + 1);
  EXPECT_EQ(test::current_revision(*s.app), before + 1);
  return events[0].message["payload"];
}

}  // namespace

TEST(TodoRoutes, CreateChangeAndDeleteEachPublishOnce) {
  Server s;
  auto rx = s.app->events->subscribe();
  // A fresh store already holds to-dos, so later counts are taken relative to this one.
  const std::size_t first_run = stored_todos(s).size();

  std::uint64_t rev = test::current_revision(*s.app);
  Response created = post_json(s, "/api/todos", R"({"title":" \u3000写周报  ","extra":1})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header("content-type"), "application/json");
  const Json item = body_json(created);
  const std::string id = item["id"];
  // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Compared as text, since parsing would hide the order of the keys. The random id is cut off the
  // front, and the time stamp is taken from the reply itself.
  EXPECT_EQ(created.body.substr(created.body.find(",\"title\"")),
            ",\"title\":\"写周报\",\"done\":false,\"priority\":\"p2\",\"tag\":\"\",\"note\":\"\",\"source\":\"local\","
            "\"updatedAt\":" +
                std::to_string(item["updatedAt"].get<std::int64_t>()) + "}");
  Json snap = one_snapshot(s, rx, rev);
  EXPECT_EQ(snap["todos"].back(), item);
  EXPECT_EQ(stored_todos(s).size(), first_run + 1);
  EXPECT_EQ(stored_todos(s).back(), item);

  // An empty patch keeps every field but the time stamp, and still saves and publishes.
  rev = test::current_revision(*s.app);
  Response same = patch_json(s, "/api/todos/" + id, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  Json kept = body_json(same);
  // Both changes can fall within the same millisecond, so an equal stamp is allowed.
  EXPECT_GE(kept["updatedAt"], item["updatedAt"]);
  // The old stamp is put back so that one comparison covers all the other fields.
  kept["updatedAt"] = item["updatedAt"];
  EXPECT_EQ(kept, item);
  one_snapshot(s, rx, rev);

  struct Step {
    const char* patch;
    const char* key;
    Json expected;
  };
  // The steps build on each other. After the tag is set, null leaves it alone while an empty
  // string clears it. The last step uses the array form, where the second place is done and each
  // null keeps its field.
  const Step steps[] = {
      {R"({"tag":"工作"})", "tag", "工作"},
      {R"({"tag":null})", "tag", "工作"},
      {R"({"tag":""})", "tag", ""},
      {R"({"title":"  周报 v2 "})", "title", "周报 v2"},
      {R"({"done":true,"priority":"p1","note":"n"})", "done", true},
      {R"([null,false,null,null,null])", "done", false},
  };
  for (const Step& step : steps) {
    rev = test::current_revision(*s.app);
    Response r = patch_json(s, "/api/todos/" + id, step.patch);
    ASSERT_EQ(r.status, 200) << step.patch << " " << r.body;
    EXPECT_EQ(body_json(r)[step.key], step.expected) << step.patch;
    one_snapshot(s, rx, rev);
  }
  const Json last = stored_todos(s).back();
  // p1 and n were set by the fifth step and had to survive the nulls of the sixth.
  EXPECT_EQ(last["priority"], "p1");
  EXPECT_EQ(last["note"], "n");
  EXPECT_EQ(last["source"], "local");

  rev = test::current_revision(*s.app);
  Response gone = s.call("DELETE", "/api/todos/" + id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"ok":true})");
  snap = one_snapshot(s, rx, rev);
  EXPECT_EQ(snap["todos"].size(), first_run);
  EXPECT_EQ(stored_todos(s).size(), first_run);
}

// Covers three kinds of refusal: values the routes reject, answered in JSON with 400 or 404; JSON
// of the wrong shape, answered in plain text with 422; and text that is not complete JSON,
// answered with 400.
TEST(TodoRoutes, RefusalsPublishNothing) {
  Server s;
  const std::string id = stored_todos(s).front()["id"];
  const auto state_file = s.dir / "data" / "state.json";
  // Read before any request, to be compared after all of them.
  const std::string before = test::read_file(state_file);
  auto rx = s.app->events->subscribe();
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
    std::string reply;
  };
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // Columns count from 1 and point at what was refused. In {"done":"yes"} the value starts at
  // column 9, after eight characters. A wrong array length points at the closing bracket, column
  // 13 for ["a","p1",""], and a body that ends early points one past its last character.
  const Case cases[] = {
      {"POST", "/api/todos", R"({"title":"   "})", 400, R"({"ok":false,"message":"待办标题不能为空"})"},
      {"POST", "/api/todos", R"({"title":"\u3000"})", 400, R"({"ok":false,"message":"待办标题不能为空"})"},
      {"PATCH", "/api/todos/" + id, R"({"title":" "})", 400, R"({"ok":false,"message":"待办标题不能为空"})"},
      {"PATCH", "/api/todos/no-such-id", "{}", 404, R"({"ok":false,"message":"待办不存在"})"},
      {"DELETE", "/api/todos/no-such-id", "", 404, R"({"ok":false,"message":"待办不存在"})"},
      {"POST", "/api/todos", "{}", 422, prefix + "missing field `title` at line 1 column 2"},
      {"POST", "/api/todos", R"({"title":null})", 422,
       prefix + "title: invalid type: null, expected a string at line 1 column 10"},
      {"POST", "/api/todos", R"({"title":"a","priority":"p4"})", 422,
       prefix + "priority: unknown variant `p4`, expected one of `p1`, `p2`, `p3` at line 1 column 25"},
      {"POST", "/api/todos", R"(["a","p1",""])", 422,
       prefix + "invalid length 3, expected struct TodoCreate with 4 elements at line 1 column 13"},
      {"POST", "/api/todos", R"({"title":"a","title":"b"})", 422,
       prefix + "title: duplicate field `title` at line 1 column 14"},
      {"PATCH", "/api/todos/" + id, R"([null,null,null,null])", 422,
       prefix + "invalid length 4, expected struct TodoPatch with 5 elements at line 1 column 21"},
      {"PATCH", "/api/todos/" + id, R"({"done":"yes"})", 422,
       prefix + "done: invalid type: string \"yes\", expected a boolean at line 1 column 9"},
      {"POST", "/api/todos", "{\"title\":", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    HeaderList h;
    // Requests without a body are sent without a content type.
    if (*c.body) h.emplace_back("content-type", "application/json");
    Response r = s.call(c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_TRUE(test::drain_events(rx).empty());
  }
  // The body would be accepted as JSON, so the content type alone causes this refusal.
  EXPECT_EQ(s.call("POST", "/api/todos", {{"content-type", "text/plain"}}, R"({"title":"a"})").status, 415);
  // An unknown id still rewrites the file, with the same content.
  EXPECT_EQ(test::read_file(state_file), before);
  EXPECT_TRUE(test::drain_events(rx).empty());
}

TEST(TodoRoutes, SharedIdsDefaultsAndEmptyList) {
  Server s;
  (void)s.app->store->mutate_state([](PersistentState& st) {
    // Two items are given the same id to show which of them each route touches.
    st.todos.clear();
    st.todos.push_back({"dup", "one", false, TodoPriority::p3, "", "", TodoSource::notion, 1});
    st.todos.push_back({"dup", "two", false, TodoPriority::p3, "", "", TodoSource::local, 2});
  });
  // A patch changes only the first item with the id: "one" becomes "first" and "two" stays.
  Response patched = patch_json(s, "/api/todos/dup", R"({"title":"first"})");
  ASSERT_EQ(patched.status, 200);
  std::vector<Json> todos = stored_todos(s);
  EXPECT_EQ(todos[0]["title"], "first");
  EXPECT_EQ(todos[0]["source"], "notion");  // no route changes the source
  EXPECT_EQ(todos[1]["title"], "two");
  // Deleting is different: it removes each item with the id, so the list is empty afterwards.
  EXPECT_EQ(s.call("DELETE", "/api/todos/dup").status, 200);
  EXPECT_EQ(s.call("GET", "/api/todos").body, "[]");

  // Percent-decoded ids; the array form with nulls takes the defaults.
  Response created = post_json(s, "/api/todos", R"(["任务",null,null,null])");
  ASSERT_EQ(created.status, 200);
  // A null priority falls back to p2, just as a missing one does.
  EXPECT_EQ(body_json(created)["priority"], "p2");
  EXPECT_EQ(body_json(post_json(s, "/api/todos", R"({"title":"x","priority":null,"tag":"t"})"))["tag"], "t");
  (void)s.app->store->mutate_state([](PersistentState& st) { st.todos.front().id = "a b/c"; });
  // %20 becomes a space and %2F a slash. The encoded slash has to stay within the id, or the path
  // would gain a segment and the item would not be found.
  EXPECT_EQ(s.call("DELETE", "/api/todos/a%20b%2Fc").status, 200);
  EXPECT_EQ(stored_todos(s).size(), 1u);
}

TEST(TodoRoutes, FailedSaveAnswers500AndChangesNothing) {
  Server s;
  // The id and the list are taken before saves are blocked, while the store still works as usual.
  const std::string id = stored_todos(s).front()["id"];
  const std::vector<TodoItem> before = s.app->store->snapshot_state().todos;
  test::block_saves(s.dir / "data");
  auto rx = s.app->events->subscribe();
  const std::string refused = R"({"ok":false,"message":"无法保存或读取本地数据"})";
  Response created = post_json(s, "/api/todos", R"({"title":"a"})");
  EXPECT_EQ(created.status, 500);
  EXPECT_EQ(created.body, refused);
  EXPECT_EQ(patch_json(s, "/api/todos/" + id, R"({"done":true})").body, refused);
  // The failed save wins over the unknown id.
  EXPECT_EQ(patch_json(s, "/api/todos/no-such-id", "{}").status, 500);
  EXPECT_EQ(s.call("DELETE", "/api/todos/" + id).body, refused);
  // The state in memory must match too. A change kept there after a failed save would show up in
  // later replies and be written by the next save that succeeds.
  EXPECT_EQ(s.app->store->snapshot_state().todos, before);
  EXPECT_TRUE(test::drain_events(rx).empty());
}

TEST(TodoRoutes, RenamedSaveStandsWhenTheDirectorySyncFails) {
  Server s;
  auto rx = s.app->events->subscribe();
  // Declared outside the block because the checks come after the directory sync works again.
  Response created;
  std::string logged;
  {
    // Directory syncs fail only while this object lives, so the block limits the failure to one
    // request.
    test::FailingDirectorySync failing;
    ::testing::internal::CaptureStderr();
    created = post_json(s, "/api/todos", R"({"title":"同步失败也在"})");
    logged = ::testing::internal::GetCapturedStderr();
  }
  // The new file is already in place when the directory is synced, so a failure there is logged
  // and the change is still answered with 200, stored and published.
  ASSERT_EQ(created.status, 200) << created.body;
  const Json item = body_json(created);
  EXPECT_EQ(stored_todos(s).back(), item);
  EXPECT_NE(test::read_file(s.dir / "data" / "state.json").find("同步失败也在"), std::string::npos);
  EXPECT_EQ(test::drain_events(rx).size(), 1u);
  // The log line has to name the data directory whose sync failed.
  EXPECT_NE(logged.find("Brimvale 同步目录失败（" + (s.dir / "data").string() + "）："), std::string::npos) << logged;
  // The next save keeps it.
  ASSERT_EQ(post_json(s, "/api/todos", R"({"title":"next"})").status, 200);
  // This save runs with a working sync and writes the whole state again, so the earlier item must
  // still be in it.
  EXPECT_NE(test::read_file(s.dir / "data" / "state.json").find("同步失败也在"), std::string::npos);
}
