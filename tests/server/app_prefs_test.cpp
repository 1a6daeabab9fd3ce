/*
 * Checks that loading the theme and locale gives usable preferences whatever the file holds, and
 * that saving writes an exact text with mode 0600. Each load case gets its own temporary folder.
 */
#include <gtest/gtest.h>

#include "storage/app_prefs.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

TEST(AppPrefs, ReadingNeverFailsAndNormalizes) {
  struct Case {
    const char* file;  // nullptr: no file
    AppPrefs expected;
  };
  // An unknown string falls back alone: "Dark" becomes system while ja stays. A repeated key, a
  // null, trailing text or bytes that are not UTF-8 discard everything. An array is read by
  // position, theme then locale; a missing second element takes the default, a third discards
  // both.
  const Case cases[] = {
      {nullptr, {"system", "system"}},
      {R"({"theme":"dark"})", {"dark", "system"}},
      {R"({"theme":"Dark","locale":"ja"})", {"system", "ja"}},
      {R"({"theme":"light","locale":"it"})", {"light", "system"}},
      {R"({"theme":"dark","theme":"light"})", {"system", "system"}},
      {R"({"theme":null,"locale":"ja"})", {"system", "system"}},
      {R"({"x":[1,{"y":2}],"theme":"dark","locale":"ko"})", {"dark", "ko"}},
      {R"(["dark","de"])", {"dark", "de"}},
      {R"(["dark"])", {"dark", "system"}},
      {R"(["dark","de","x"])", {"system", "system"}},
      {"{\"theme\":\"dark\"} x", {"system", "system"}},
      {" \n{\"theme\":\"dark\"}\n\t", {"dark", "system"}},
      {"{\"theme\":\"\xff\"}", {"system", "system"}},
      {"not json", {"system", "system"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) test::write_file(dir / "app-prefs.json", c.file);
    EXPECT_EQ(load_app_prefs(dir.path()), c.expected) << (c.file ? c.file : "(none)");
  }
}

TEST(AppPrefs, WrittenFormIsExactAndPrivate) {
  TempDir dir;
  ASSERT_TRUE(save_app_prefs(dir.path(), {"dark", "zh-CN"}));
  EXPECT_EQ(test::read_file(dir / "app-prefs.json"), "{\n  \"theme\": \"dark\",\n  \"locale\": \"zh-CN\"\n}\n");
  EXPECT_EQ(test::mode_of(dir / "app-prefs.json"), 0600u);
  EXPECT_EQ(load_app_prefs(dir.path()), (AppPrefs{"dark", "zh-CN"}));
  EXPECT_TRUE(is_supported_locale("zh-TW"));
  // Locale names match exactly, including case.
  EXPECT_FALSE(is_supported_locale("zh-cn"));
  EXPECT_FALSE(is_supported_locale("EN"));
}

}  // namespace
