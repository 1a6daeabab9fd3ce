/*
 * Checks, with times passed in rather than waited for, which words ask for a refresh, how long a
 * stored list stays fresh, the key order of two JSON replies and when an icon set counts as
 * changed.
 */
#include "apps/installed_cache.hpp"

#include <gtest/gtest.h>

#include "apps/icon_set.hpp"
#include "json/write.hpp"

namespace bv::apps {
namespace {

TEST(AppsInstalledCache, RefreshWords) {
  // Blanks around the word are ignored, but case is not folded freely: TRUE counts and True does
  // not.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},    {" true ", true}, {"TRUE", true},
      {"True", false},       {"yes", false}, {"", false},      {"0", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(refresh_requested(v), want) << v.value_or("<none>");
}

TEST(AppsInstalledCache, EntryAgesOnTheMonotonicClock) {
  InstalledAppsCache cache;
  // Starting an hour after the epoch leaves room for the step back of five seconds below.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(cache.fresh(t0));
  InstalledApp a;
  a.name = "A";
  cache.replace(t0, {a});
  EXPECT_TRUE(cache.fresh(t0 + std::chrono::seconds(30)));
  EXPECT_TRUE(cache.fresh(t0 + std::chrono::milliseconds(59999)));
  EXPECT_FALSE(cache.fresh(t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(cache.fresh(t0 - std::chrono::seconds(5)));  // stamped later than now
}

TEST(AppsInstalledCache, ReplyKeyOrder) {
  EXPECT_EQ(json::write(installed_apps_reply("macos", false, {})),
            R"({"ok":true,"platform":"macos","canBrowse":false,"apps":[]})");
  EXPECT_EQ(json::write(browse_reply(false, std::nullopt)), R"({"ok":true,"available":false,"app":null})");
}

TEST(AppsIconSetChange, VersionOrCountDecides) {
  AppIconSet a, b;
  EXPECT_FALSE(icon_set_changed(a, b));
  b.icons["x"] = {"1", "d", "png-b"};
  EXPECT_TRUE(icon_set_changed(a, b));
  a.icons["x"] = {"1", "d", "png-a"};
  EXPECT_FALSE(icon_set_changed(a, b));  // only the PNG differs
  // Both sets still hold one icon, so only the version can decide here.
  b.version = "abc";
  EXPECT_TRUE(icon_set_changed(a, b));
}

}  // namespace
}  // namespace bv::apps
