// The macOS names of the first-run deck on a Linux desktop: fake desktop
// entries in a temporary XDG tree, a fake xdg-mime and a default terminal
// link in the platform table.
#include "apps/counterparts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/icon_set.hpp"
#include "apps/resolve.hpp"
#include "fixtures.hpp"
#include "storage/first_run.hpp"
#include "support/scoped_env.hpp"

namespace bv::apps {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_at;

// Each test gets its own tree, and the environment variables point every XDG lookup into it, so
// entries installed on the machine cannot change a result.
class AppsCounterparts : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers below build their paths from it, and members are
  // initialised in order of declaration.
  TempDir root;
  ScopedEnv home{"HOME", (root / "home").c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", (root / "xdg-home").c_str()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (root / "share").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").c_str()};
  std::optional<ScopedPlatformTools> tools;

  fs::path entry(const std::string& id) const { return root / "share" / "applications" / id; }

  // Without defaults both paths name files that SetUp never creates, which stands for a desktop
  // lacking these tools.
  void use_tools(bool with_defaults) {
    PlatformTools t = test::test_tools(root.path());
    t.xdg_mime = with_defaults ? root / "bin" / "xdg-mime" : root / "bin" / "no-xdg-mime";
    t.default_terminal = with_defaults ? root / "bin" / "x-terminal-emulator" : root / "bin" / "no-terminal";
    // The earlier override has to end before the next begins, so that two never overlap.
    tools.reset();
    tools.emplace(t);
  }

  void SetUp() override {
    // The script answers this one query and fails on others. The blank before the id checks that
    // the output is trimmed.
    test::write_script(root / "bin" / "xdg-mime",
                       "[ \"$*\" = 'query default inode/directory' ] && echo ' org.example.Files.desktop'\n");
    // The link leads to footerm.wrapper in a folder other than the one in the entry's Exec line,
    // so only the name can tie it to footerm.desktop, once the suffix is dropped.
    test::write_script(root / "opt" / "footerm.wrapper", "exit 0\n");
    fs::create_symlink(root / "opt" / "footerm.wrapper", root / "bin" / "x-terminal-emulator");
    write_at(root / "icon.png", test::solid_png(10, 20, 30, 255));
    const std::pair<const char*, const char*> entries[] = {
        {"org.example.Files.desktop", "Name=Files\nExec=files %U\n"},
        {"footerm.desktop", "Name=Foo Term\nExec=\"/opt/foo/footerm\" --new\n"},
        {"org.kde.konsole.desktop", "Name=Konsole\nExec=konsole\n"},
        {"chromium.desktop", "Name=Chromium\nExec=chromium %U\n"},
        {"org.kde.merkuro.calendar.desktop", "Name=Merkuro Calendar\nExec=merkuro-calendar\n"},
        {"org.kde.elisa.desktop", "Name=Elisa\nExec=elisa\n"},
        {"org.kde.knotes.desktop", "Name=KNotes\nExec=knotes\n"},
        {"org.gnome.Todo.desktop", "Name=Endeavour\nExec=gnome-todo\n"},
    };
    // All entries share one real icon file, which the icon test at the end needs; the name lookups
    // do not depend on it.
    for (const auto& [id, body] : entries)
      write_at(entry(id), std::string("[Desktop Entry]\nType=Application\n") + body +
                              "Icon=" + (root / "icon.png").string() + "\n");
    use_tools(true);
  }
};

// Konsole is installed throughout, so Terminal giving footerm.desktop shows that the default
// terminal goes before the common entries. Google Chrome shows the walk down the list:
// google-chrome.desktop is absent here, so the second id, chromium.desktop, is taken.
TEST_F(AppsCounterparts, NamesOfTheFirstRunDeckFindTheirLinuxStandIns) {
  struct Case {
    const char* name;
    bool with_defaults;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"Finder", true, "org.example.Files.desktop"},
      {"finder", true, "org.example.Files.desktop"},
      {"Terminal", true, "footerm.desktop"},
      {"Google Chrome", true, "chromium.desktop"},
      {"Calendar", true, "org.kde.merkuro.calendar.desktop"},
      {"Music", true, "org.kde.elisa.desktop"},
      {"Notes", true, "org.kde.knotes.desktop"},
      {"Reminders", true, "org.gnome.Todo.desktop"},
      {"Cursor", true, std::nullopt},
      {"Safari", true, std::nullopt},
      // Without xdg-mime or a default terminal only the common entries count.
      {"Finder", false, std::nullopt},
      {"Terminal", false, "org.kde.konsole.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.with_defaults ? "" : " without defaults"));
    // Replaces the table that SetUp installed, so a case does not inherit the tools of the one
    // before.
    use_tools(c.with_defaults);
    const std::optional<fs::path> got = resolve_app_bundle(c.name);
    EXPECT_EQ(got, c.id ? std::optional(entry(*c.id)) : std::nullopt);
  }
  // A name without counterparts gives an empty list, so the lookup above ends in nullopt.
  EXPECT_TRUE(counterpart_desktop_ids("Cursor").empty());
  EXPECT_EQ(counterpart_desktop_ids("Google Chrome"),
            (std::vector<std::string>{"google-chrome.desktop", "chromium.desktop", "chromium-browser.desktop"}));
}

// The default terminal and Konsole are both present, yet an entry whose own Name is Terminal wins.
// Counterparts are a fallback and must not hide an application the user really has.
TEST_F(AppsCounterparts, AnEntryOfTheSameNameStillComesFirst) {
  write_at(root / "xdg-home" / "applications" / "mine.desktop",
           "[Desktop Entry]\nType=Application\nName=Terminal\nExec=mine\n");
  EXPECT_EQ(resolve_app_bundle("Terminal"), root / "xdg-home" / "applications" / "mine.desktop");
}

TEST_F(AppsCounterparts, TheFirstRunDeckGetsIconsForEveryStandIn) {
  // Passing true allows icons to be extracted; the data folder is new, so no cache can supply
  // them.
  const AppIconSet set = build_app_icon_set(root / "data", default_deck().pages, true);
  std::vector<std::string> slots;
  for (const auto& [slot, e] : set.icons) slots.push_back(slot);
  // The sort is by text, not by number, which is why slot-11 and slot-12 come before slot-2 in the
  // expected list.
  std::sort(slots.begin(), slots.end());
  // Terminal, Chrome, Notes, Finder, Music, Calendar and Reminders; Cursor,
  // Codex and WeChat have none here.
  EXPECT_EQ(slots, (std::vector<std::string>{"slot-1", "slot-11", "slot-12", "slot-2", "slot-5", "slot-6", "slot-7"}));
}

}  // namespace
}  // namespace bv::apps
