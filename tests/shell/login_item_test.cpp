/*
 * Covers where the autostart entry lives, how a program path is quoted for its Exec line, and how
 * a LoginItem is switched on and off against a real file. The location test steers the lookup
 * through environment variables, while the on/off test hands LoginItem a path inside a TempDir and
 * so does not depend on that lookup.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shell/login_item.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::ScopedEnv;
using bv::test::TempDir;

namespace {

TEST(LoginItem, EntryLocation) {
  {
    ScopedEnv x("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(autostart_entry_path().value(), "/cfg/autostart/com.tovanek.brimvale.panel.desktop");
  }
  {
    // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
    ScopedEnv x("XDG_CONFIG_HOME", "rel");
    ScopedEnv h("HOME", "/home/ann");
    EXPECT_EQ(autostart_entry_path().value(), "/home/ann/.config/autostart/com.tovanek.brimvale.panel.desktop");
  }
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  ScopedEnv h("HOME", nullptr);
  EXPECT_FALSE(autostart_entry_path());
}

TEST(LoginItem, ExecArgumentQuoting) {
  struct Case {
    const char* arg;
    const char* exec;
  };
  // Two layers of escaping add up: quoting puts a backslash before a dollar sign, a double quote
  // or a backslash, and the entry's string format then doubles each backslash. One backslash in
  // the path therefore becomes four in the file. A percent sign is doubled because it starts a
  // field code in Exec, and it needs no quotes.
  const Case cases[] = {
      {"/usr/bin/brimvale", "/usr/bin/brimvale"},
      {"/opt/my apps/brimvale", "\"/opt/my apps/brimvale\""},
      {"/opt/a$b/x", "\"/opt/a\\\\$b/x\""},
      {"/opt/q\"uote", "\"/opt/q\\\\\"uote\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/a;rm -rf ~", "\"/opt/a;rm -rf ~\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg).value(), c.exec) << c.arg;
  for (const char* bad : {"", "/opt/line\nbreak", "/opt/\x01", "/opt/\xff"})
    EXPECT_FALSE(desktop_exec_argument(bad)) << bad;
}

TEST(LoginItem, EnableQueryDisable) {
  TempDir dir;
  const auto entry = dir / "config" / "autostart" / "com.tovanek.brimvale.panel.desktop";
  LoginItem item(entry, "/opt/Brimvale Panel/brimvale");
  // Neither the entry nor its folders exist yet. That answers false, not an error, and
  // set_enabled(true) has to create the folders too.
  EXPECT_FALSE(item.enabled().value());
  ASSERT_TRUE(item.set_enabled(true));
  EXPECT_TRUE(item.enabled().value());
  const std::string text = test::read_file(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Brimvale Panel\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Brimvale Panel/brimvale\"\n"), std::string::npos) << text;
  ASSERT_TRUE(item.set_enabled(true));  // again: still one entry, rewritten
  EXPECT_TRUE(test::temp_files(entry.parent_path()).empty());

  // An entry switched off by the desktop's own settings counts as disabled.
  test::write_file(entry, "[Desktop Entry]\nType=Application\nExec=x\nHidden = true\n[Other]\nHidden=false\n");
  // Spaces around the equals sign are accepted, and Hidden counts only in the [Desktop Entry]
  // group, so the opposite value in the later group changes nothing.
  EXPECT_FALSE(item.enabled().value());
  test::write_file(entry, "[Desktop Entry]\nHidden=false\n[Extra]\nHidden=true\n");
  EXPECT_TRUE(item.enabled().value());

  ASSERT_TRUE(item.set_enabled(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(item.set_enabled(false));  // already gone

  // Something unreadable where the entry belongs is an error, not "disabled".
  std::filesystem::create_directories(entry);
  EXPECT_FALSE(item.enabled());
}

}  // namespace
