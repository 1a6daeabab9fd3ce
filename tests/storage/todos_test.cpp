#include <gtest/gtest.h>

#include <regex>

#include "runtime/uuid.hpp"
#include "storage/first_run.hpp"
#include "storage/todos.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

constexpr std::int64_t kNow = 1'767'225'570'000;

TEST(Todos, TitleNormalization) {
  struct Case {
    std::string in;
    std::string out;  // "" means refused
  };
  // Only the ends are trimmed: "\t a  b \n" keeps its two inner spaces and becomes "a  b". The
  // escaped multi-byte characters are trimmed as well, so a check for ASCII blanks alone would not
  // pass.
  const Case cases[] = {
      {"  写周报  ", "写周报"},
      {"\t a  b \n", "a  b"},
      {"\xE3\x80\x80"
       "会议"
       "\xC2\xA0",
       "会议"},
      {"x\xE2\x80\x83", "x"},
      {"", ""},
      {" \t\n", ""},
      {"\xE3\x80\x80\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    auto r = normalize_todo_title(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, "待办标题不能为空");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(Todos, UuidsAreVersion4) {
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, whose
  // top two bits are the variant 10. Upper-case digits do not match.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
}

class TodoProviderTest : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock{kNow};
  std::shared_ptr<StateStore> store = std::make_shared<StateStore>(dir / "state.json", first_run_state(clock));
  LocalTodoProvider todos{store, clock};
  std::string file() { return test::read_file(dir / "state.json"); }
};

TEST_F(TodoProviderTest, CreateAppendsALocalItemWithDefaults) {
  clock.set(kNow + 5);
  auto item = todos.create_todo({"  新任务 ", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title, "新任务");
  EXPECT_EQ(item->priority, TodoPriority::p2);
  EXPECT_EQ(item->tag, "");
  EXPECT_EQ(item->note, "");
  EXPECT_FALSE(item->done);
  EXPECT_EQ(item->source, TodoSource::local);
  EXPECT_EQ(item->updatedAt, kNow + 5);
  auto list = *todos.list_todos();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.back(), *item);
  EXPECT_NE(file().find(item->id), std::string::npos);

  auto with = todos.create_todo({"b", TodoPriority::p1, "QA", "n"});
  EXPECT_EQ(with->priority, TodoPriority::p1);
  EXPECT_EQ(with->tag, "QA");

  const std::string saved = file();
  EXPECT_EQ(todos.create_todo({"  ", {}, {}, {}}).error().message, "待办标题不能为空");
  EXPECT_EQ(file(), saved);
  EXPECT_EQ(todos.list_todos()->size(), 6u);
}

TEST_F(TodoProviderTest, UpdateToggleAndDelete) {
  clock.set(kNow + 10);
  auto empty = todos.update_todo("todo-2", {});
  // The result has two layers: the outer one tells whether the save worked, the inner one whether
  // the id was found. A change with no fields set still stamps updatedAt.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->updatedAt, kNow + 10);
  EXPECT_EQ((*empty)->title, "整理眼镜交互测试记录");

  auto changed = todos.update_todo("todo-2", {"  改名 ", true, TodoPriority::p3, "T", "N"});
  EXPECT_EQ((*changed)->title, "改名");
  EXPECT_TRUE((*changed)->done);
  EXPECT_EQ((*changed)->id, "todo-2");

  // A blank title is refused before the id is looked up, and nothing is saved.
  const std::string before = file();
  EXPECT_EQ(todos.update_todo("nope", {" ", {}, {}, {}, {}}).error().message, "待办标题不能为空");
  EXPECT_EQ(file(), before);

  // Without a value the call flips done, so two calls in a row give true and then false; with a
  // value, as below, it sets it.
  EXPECT_EQ((*todos.toggle_todo("todo-1", std::nullopt))->done, true);
  EXPECT_EQ((*todos.toggle_todo("todo-1", std::nullopt))->done, false);
  clock.set(kNow + 20);
  auto forced = todos.toggle_todo("todo-2", true);
  EXPECT_TRUE((*forced)->done);
  EXPECT_EQ((*forced)->updatedAt, kNow + 20);

  // An unknown id changes nothing but still rewrites the file.
  std::filesystem::remove(dir / "state.json");
  auto unknown = todos.toggle_todo("nope", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));
  EXPECT_FALSE(*todos.update_todo("nope", {}));

  ASSERT_TRUE(store->mutate_state([](PersistentState& s) { s.todos.push_back(s.todos[0]); }));
  EXPECT_TRUE(*todos.delete_todo("todo-1"));
  auto ids = *todos.list_todos();
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].id, "todo-2");
  EXPECT_FALSE(*todos.delete_todo("todo-1"));
}

TEST_F(TodoProviderTest, FailedSaveKeepsTheListAsItWas) {
  const auto before = *todos.list_todos();
  // With the directory gone each save fails, and the list must stay equal to the copy taken
  // before.
  std::filesystem::remove_all(dir.path());
  EXPECT_FALSE(todos.create_todo({"x", {}, {}, {}}));
  EXPECT_FALSE(todos.toggle_todo("todo-1", std::nullopt));
  EXPECT_EQ(*todos.list_todos(), before);
}

}  // namespace
