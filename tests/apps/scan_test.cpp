/*
 * Checks how apps are found, described and resolved, from macOS bundles as well as from .desktop
 * entries. AppsScan lays out its own application folders in a temporary root, points HOME and the
 * XDG variables at it and redirects the platform tools. SetUp writes both the apps that must be
 * listed and the traps that must not be, so a change there usually changes the expected records
 * too. The tests outside the fixture cover the tool fakes, the icon lookup and the .desktop
 * parsing on their own.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <filesystem>
#include <string>

#include "apps/bundle.hpp"
#include "apps/desktop_entry.hpp"
#include "apps/resolve.hpp"
#include "fixtures.hpp"
#include "json/write.hpp"
#include "support/scoped_env.hpp"

namespace bv::apps {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_at;

// Turns UTF-8 of one to three bytes per character into UTF-16LE behind a byte order mark. The
// input must be valid: continuation bytes are read without a check, and four-byte characters would
// come out wrong.
std::string utf16le_bom(const std::string& ascii_or_utf8) {
  // Only BMP text in the fixtures.
  std::string out = "\xFF\xFE";
  std::size_t i = 0;
  while (i < ascii_or_utf8.size()) {
    auto b = static_cast<unsigned char>(ascii_or_utf8[i]);
    char32_t cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b < 0xE0) {
      cp = (b & 0x1F) << 6 | (ascii_or_utf8[i + 1] & 0x3F);
      i += 2;
    } else {
      // Example 微, E5 BE AE: 0x5000 | 0x0F80 | 0x002E = 0x5FAE, written below as AE 5F. The masks
      // also remove the sign bits of a signed char.
      cp = (b & 0x0F) << 12 | (ascii_or_utf8[i + 1] & 0x3F) << 6 | (ascii_or_utf8[i + 2] & 0x3F);
      i += 3;
    }
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>(cp >> 8);
  }
  return out;
}

// One dictionary per language: the English name is there so that the test shows the Chinese one
// being preferred.
std::string loctable_zh_cn(const char* display) {
  plist_t zh = plist_new_dict();
  plist_dict_set_item(zh, "CFBundleDisplayName", plist_new_string(display));
  plist_t en = plist_new_dict();
  plist_dict_set_item(en, "CFBundleDisplayName", plist_new_string("Local EN"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "en", en);
  plist_dict_set_item(top, "zh_CN", zh);
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_bin(top, &out, &len);
  std::string s(out, len);
  plist_to_bin_free(out);
  plist_free(top);
  return s;
}

// Cuts root off the path so that expected lines can be written as constants. id and target are
// left out and compared separately.
std::string summary(const InstalledApp& a, const fs::path& root) {
  std::string aliases;
  for (const auto& x : a.aliases) aliases += (aliases.empty() ? "" : ",") + x;
  std::string path = a.path;
  if (path.starts_with(root.string())) path = path.substr(root.string().size());
  return a.name + "|" + a.displayName + "|" + aliases + "|" + a.matchApp + "|" + a.source + "|" +
         (a.hasIcon ? "icon" : "-") + "|" + path;
}

class AppsScan : public ::testing::Test {
 protected:
  // Has to come first, since every later member takes its path from it.
  TempDir root;
  fs::path apps = root / "Applications";
  fs::path home = root / "home";
  ScopedEnv env_home{"HOME", (root / "home").c_str()};
  ScopedEnv env_data{"XDG_DATA_HOME", (root / "xdg-home").c_str()};
  ScopedEnv env_dirs{"XDG_DATA_DIRS", ((root / "share1").string() + ":" + (root / "share2").string()).c_str()};
  ScopedEnv env_config{"XDG_CONFIG_HOME", (root / "config").c_str()};
  ScopedPlatformTools tools{test::test_tools(root.path())};

  void SetUp() override {
    const std::string icon = test::white_icns();
    const fs::path zeta = test::make_bundle(
        apps, "Zeta.app",
        {{"CFBundleName", "Zeta"}, {"CFBundleDisplayName", "Zeta Display"}, {"CFBundleExecutable", "zeta"}}, icon);
    // Lies inside another bundle, which the scan does not enter.
    test::make_bundle(zeta / "Contents", "Inner.app", {{"CFBundleName", "Inner"}});
    // An empty folder with the right ending is enough; the app's name then comes from the folder.
    fs::create_directories(apps / "beta.app");
    // Upper-case ending, one folder down, and a name that is only a build placeholder, so the
    // folder name Tool is used.
    test::make_bundle(apps / "Utilities", "Tool.APP",
                      {{"CFBundleName", "$(PRODUCT_NAME)"}, {"CFBundleExecutable", "TOOL"}});
    // Two folders below Applications is one too deep to be listed.
    test::make_bundle(apps / "Utilities" / "Deep", "Too.app");
    write_at(apps / "Fake.app", "not a folder");
    // Each key comes from the first language file that has it: zh-Hans supplies the name 微信, zh_CN
    // adds the missing display name, and its own name 别的 is not used.
    const fs::path wechat = test::make_bundle(apps, "WeChat.app", {{"CFBundleName", "WeChat"}});
    write_at(wechat / "Contents/Resources/zh-Hans.lproj/InfoPlist.strings", utf16le_bom("CFBundleName = \"微信\";"));
    write_at(wechat / "Contents/Resources/zh_CN.lproj/InfoPlist.strings",
             "\"CFBundleDisplayName\" = \"微信显示\";\n\"CFBundleName\" = \"别的\";\n");
    fs::create_directories(home / "Applications");
    // Leads to an app already found, which must be listed once and under its real path.
    fs::create_symlink(zeta, home / "Applications" / "ZetaLink.app");
    const fs::path local = test::make_bundle(home / "Applications", "Local.app");
    write_at(local / "Contents/Resources/InfoPlist.loctable", loctable_zh_cn("本地"));
    test::make_bundle(root / "System/Applications", "Alpha.app", {{"CFBundleName", "Alpha"}}, icon);
    test::make_bundle(root / "System/Library/CoreServices", "Finder.app", {{"CFBundleName", "Finder"}});

    write_at(root / "xdg-home/applications/editor.desktop",
             "[Desktop Entry]\nType=Application\nName=Editor\nName[zh_CN]=编辑器\nIcon=editor\n"
             "StartupWMClass=Editor-Win\nExec=editor %F\n");
    write_at(root / "xdg-home/applications/hidden.desktop",
             "[Desktop Entry]\nType=Application\nName=Hid\nNoDisplay=true\n");
    write_at(root / "xdg-home/icons/hicolor/48x48/apps/editor.png", test::solid_png(1, 2, 3, 255));
    // Of the three sizes, 256x256 is the one the icon lookup test expects, not the larger 512x512.
    write_at(root / "xdg-home/icons/hicolor/256x256/apps/editor.png", test::solid_png(1, 2, 3, 255));
    write_at(root / "xdg-home/icons/hicolor/512x512/apps/editor.png", test::solid_png(1, 2, 3, 255));
    // Same file name as the user's entry, which comes earlier and hides this one.
    write_at(root / "share1/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=Shadowed\n");
    // Left out because its TryExec program does not exist; term below stays because sh is found on
    // PATH.
    write_at(root / "share1/applications/kde/viewer.desktop",
             "[Desktop Entry]\nType=Application\nName=Viewer\nTryExec=/nonexistent/viewer\n");
    write_at(root / "share1/applications/term.desktop",
             "[Desktop Entry]\nType=Application\nName=Term\nTryExec=sh\nIcon=" + (root / "term.png").string() + "\n");
    write_at(root / "term.png", test::solid_png(0, 0, 0, 255));
    write_at(root / "share2/applications/term.desktop", "[Desktop Entry]\nType=Application\nName=Term Two\n");
    // Neither this link nor the hidden entry after it is an application to list.
    write_at(root / "share2/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Web\n");
    write_at(root / "share2/applications/ghost.desktop",
             "[Desktop Entry]\nType=Application\nName=Ghost\nHidden=true\n");
  }
};

TEST_F(AppsScan, ExactRecordsAndOrder) {
  const std::vector<InstalledApp> list = scan_installed_apps();
  std::vector<std::string> got;
  for (const auto& a : list) got.push_back(summary(a, root.path()));
  // Grouped as user, system, local, and by display name without regard to case inside a group. The
  // Chinese names follow their code points: 微 5FAE, 本 672C, 编 7F16.
  const std::vector<std::string> want = {
      "beta|beta|beta|beta|user|-|/Applications/beta.app",
      "Tool|Tool|Tool|Tool|user|-|/Applications/Utilities/Tool.APP",
      "Zeta|Zeta Display|Zeta,Zeta Display|Zeta|user|icon|/Applications/Zeta.app",
      "WeChat|微信显示|WeChat,微信显示,微信|WeChat|user|-|/Applications/WeChat.app",
      "Local|本地|Local,本地|Local|user|-|/home/Applications/Local.app",
      "编辑器|编辑器|编辑器,Editor,Editor-Win|Editor-Win|user|icon|/xdg-home/applications/editor.desktop",
      "Alpha|Alpha|Alpha|Alpha|system|icon|/System/Applications/Alpha.app",
      "Finder|Finder|Finder|Finder|system|-|/System/Library/CoreServices/Finder.app",
      "Term|Term|Term|Term|local|icon|/share1/applications/term.desktop",
  };
  EXPECT_EQ(got, want);
  for (const auto& a : list) {
    EXPECT_EQ(a.id, app_id_for(a.path)) << a.path;
    EXPECT_EQ(a.id.size(), 16u);
    EXPECT_EQ(a.target, a.path);
  }
}

TEST_F(AppsScan, RecordJsonKeyOrder) {
  auto app = read_app_bundle(apps / "beta.app", "user");
  ASSERT_TRUE(app);
  EXPECT_EQ(json::write(installed_app_json(*app)),
            R"({"id":")" + app->id + R"(","name":"beta","displayName":"beta","aliases":["beta"],"target":")" +
                (apps / "beta.app").string() + R"(","matchApp":"beta","path":")" + (apps / "beta.app").string() +
                R"(","source":"user","hasIcon":false})");
}

TEST_F(AppsScan, WithoutHomeOnlyTheSystemRootsAreScanned) {
  ScopedEnv no_home("HOME", nullptr);
  for (const auto& a : scan_installed_apps()) EXPECT_FALSE(a.path.find("/home/") != std::string::npos) << a.path;
}

TEST_F(AppsScan, PickedAppsTakeTheirSourceFromTheCanonicalPath) {
  fs::create_directories(root / "picks");
  fs::create_symlink(root / "System/Applications/Alpha.app", root / "picks" / "AlphaLink.app");
  auto linked = read_picked_app(root / "picks" / "AlphaLink.app");
  ASSERT_TRUE(linked);
  // Source and id follow the link to its target, while path keeps what was picked.
  EXPECT_EQ(linked->source, "system");
  EXPECT_EQ(linked->path, (root / "picks" / "AlphaLink.app").string());
  EXPECT_EQ(linked->id, app_id_for(root / "System/Applications/Alpha.app"));
  EXPECT_EQ(read_picked_app(apps / "Zeta.app")->source, "user");
  EXPECT_FALSE(read_picked_app(apps / "Fake.app"));
  EXPECT_FALSE(read_picked_app(root / "term.png"));
  auto entry = read_picked_app(root / "xdg-home/applications/editor.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "编辑器");
  EXPECT_FALSE(read_picked_app(root / "xdg-home/applications/hidden.desktop"));
}

TEST_F(AppsScan, ResolvingNamesAndIcons) {
  EXPECT_EQ(resolve_app_bundle("  Zeta  "), apps / "Zeta.app");
  EXPECT_EQ(resolve_app_bundle("   "), std::nullopt);
  EXPECT_EQ(resolve_app_bundle((root / "home").string()), root / "home");  // any folder given by path
  EXPECT_EQ(resolve_app_bundle("Editor"), root / "xdg-home/applications/editor.desktop");
  EXPECT_EQ(resolve_app_bundle("editor.desktop"), root / "xdg-home/applications/editor.desktop");
  // Both share folders have a term.desktop; the one from the earlier folder is returned.
  EXPECT_EQ(resolve_app_bundle("term"), root / "share1/applications/term.desktop");
  // Kept out of the scan by NoDisplay, and so not found by name either.
  EXPECT_EQ(resolve_app_bundle("Hid"), std::nullopt);
  EXPECT_EQ(resolve_app_bundle("No \"such\" \\ app"), std::nullopt);

  EXPECT_EQ(*locate_app_icns(apps / "Zeta.app"), apps / "Zeta.app/Contents/Resources/AppIcon.icns");
  EXPECT_EQ(*locate_app_icns(root / "xdg-home/applications/editor.desktop"),
            root / "xdg-home/icons/hicolor/256x256/apps/editor.png");
  EXPECT_EQ(*locate_app_icns(root / "share1/applications/term.desktop"), root / "term.png");
  auto none = locate_app_icns(apps / "beta.app");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "应用缺少可用的 .icns 图标");
}

TEST(AppsPlatformTools, ResolverAndPlistReaderFakes) {
  TempDir root;
  PlatformTools t = test::test_tools(root.path());
  t.osascript = root / "osascript";
  t.plistbuddy = root / "plistbuddy";
  // Stores its second argument, the script text, so the test can check the quoting, and answers
  // with the path of a folder created below.
  test::write_script(root / "osascript", "printf '%s' \"$2\" > '" + (root / "script").string() + "'\necho '" +
                                             (root / "Found").string() + "'\n");
  // Any other command fails with 5. The blanks around the answer have to be trimmed for
  // Custom.icns to be found.
  test::write_script(root / "plistbuddy",
                     "[ \"$1 $2\" = '-c Print :CFBundleIconFile' ] || exit 5\necho '  Custom  '\n");
  fs::create_directories(root / "Found");
  ScopedPlatformTools scoped(t);
  EXPECT_EQ(resolve_app_bundle("Say \"hi\" \\ there"), root / "Found");
  EXPECT_EQ(test::read_file(root / "script"), "POSIX path of (path to application \"Say \\\"hi\\\" \\\\ there\")");
  // The icon name comes from the tool only when the plist reader found none.
  const fs::path b = test::make_bundle(root / "Applications", "B.app", {{"CFBundleName", "B"}});
  test::write_at(b / "Contents/Resources/Custom.icns", "x");
  // A.icns sorts before Custom.icns, so getting Custom proves the tool's answer was used; once the
  // tool fails, A is taken as the first file.
  test::write_at(b / "Contents/Resources/A.icns", "x");
  EXPECT_EQ(*locate_app_icns(b), b / "Contents/Resources/Custom.icns");
  // The override holds a path, not the script, so rewriting the file is enough.
  test::write_script(root / "plistbuddy", "exit 1\n");
  EXPECT_EQ(*locate_app_icns(b), b / "Contents/Resources/A.icns");
}

TEST(AppsIcnsLookup, NamedAndFirstIconFiles) {
  TempDir dir;
  const fs::path res = dir / "Res";
  write_at(res / "b.icns", "x");
  write_at(res / "Z.ICNS", "x");
  // The dot would sort first, but a name that is nothing but the ending does not count. Among the
  // rest, upper-case Z comes before lower-case b in byte order.
  write_at(res / ".icns", "x");
  write_at(res / "c.icnsx", "x");
  write_at(res / "named.icns", "x");
  write_at(res / "pic.png", "x");
  EXPECT_EQ(first_icns_in_resources(res), res / "Z.ICNS");
  EXPECT_EQ(named_icon_candidate(res, "named"), res / "named.icns");
  EXPECT_EQ(named_icon_candidate(res, "named.icns"), res / "named.icns");
  EXPECT_EQ(named_icon_candidate(res, "pic.png"), res / "pic.png");
  EXPECT_EQ(named_icon_candidate(res, "missing"), std::nullopt);
  EXPECT_FALSE(find_app_icns(dir / "NoResources.app"));
}

TEST(AppsDesktopEntry, ParsingAndVisibility) {
  const DesktopKeys k = parse_desktop_entry(
      "# c\n[Other]\nName=No\n[Desktop Entry]\nName = A\\sB\\\\\nName=Second\nType=Application\n[Actions]\nType=X\n");
  EXPECT_EQ(k.at("Name"), "A B\\");
  EXPECT_EQ(k.at("Type"), "Application");
  EXPECT_TRUE(desktop_entry_visible(k));
  EXPECT_FALSE(desktop_entry_visible(parse_desktop_entry("[Desktop Entry]\nType=Application\nHidden=true\n")));
  EXPECT_FALSE(
      desktop_entry_visible(parse_desktop_entry("[Desktop Entry]\nType=Application\nTryExec=no-such-prog-x\n")));
  EXPECT_TRUE(desktop_entry_visible(parse_desktop_entry("[Desktop Entry]\nType=Application\nTryExec=sh\n")));
}

TEST(AppsDesktopEntry, ApplicationFoldersAreAbsoluteWithTheirSource) {
  struct Case {
    const char* home;
    const char* data_home;
    const char* data_dirs;
    std::vector<std::string> dirs;
  };
  // For HOME and XDG_DATA_HOME, unset, empty and relative values all count as not given: a
  // relative XDG_DATA_HOME falls back to the folder under HOME. Relative entries of XDG_DATA_DIRS
  // are dropped. The label follows the folder: /usr/share gives system, the other entries of that
  // list give local.
  const Case cases[] = {
      {"/h",
       nullptr,
       nullptr,
       {"/h/.local/share/applications|user", "/usr/local/share/applications|local", "/usr/share/applications|system"}},
      {"/h",
       "/x",
       "/usr/local/share/:/usr/share/",
       {"/x/applications|user", "/usr/local/share/applications|local", "/usr/share/applications|system"}},
      // Without an absolute home the user folder is left out, never read
      // against the working folder.
      {nullptr, nullptr, "/a", {"/a/applications|local"}},
      {"", "", "/a", {"/a/applications|local"}},
      {"rel", "rel", "rel2:/usr/share:/b", {"/usr/share/applications|system", "/b/applications|local"}},
      {"/h", "rel", "/a", {"/h/.local/share/applications|user", "/a/applications|local"}},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv data_dirs("XDG_DATA_DIRS", c.data_dirs);
    std::vector<std::string> got;
    for (const DesktopDir& d : desktop_application_dirs()) got.push_back(d.dir.string() + "|" + d.source);
    EXPECT_EQ(got, c.dirs) << (c.home ? c.home : "-") << " " << (c.data_home ? c.data_home : "-") << " "
                           << (c.data_dirs ? c.data_dirs : "-");
  }
}

TEST(AppsDesktopEntry, FilesUpToOneMebibyteAreRead) {
  TempDir dir;
  // Ends in # so that the padding is one long comment line and leaves the keys alone.
  const std::string head = "[Desktop Entry]\nType=Application\nName=Big\n#";
  const std::size_t limit = 1024 * 1024;
  struct Case {
    std::size_t size;
    bool read;
  };
  for (const Case c :
       {Case{head.size() + 1, true}, Case{limit, true}, Case{limit + 1, false}, Case{3 * limit, false}}) {
    const fs::path file = dir / "big.desktop";
    // head, padding and the newline add up to exactly c.size; at head.size() + 1 there is no
    // padding at all.
    test::write_file(file, head + std::string(c.size - head.size() - 1, 'x') + "\n");
    ASSERT_EQ(fs::file_size(file), c.size);
    const std::optional<DesktopKeys> keys = read_desktop_entry_file(file);
    EXPECT_EQ(keys.has_value(), c.read) << c.size;
    if (keys) {
      EXPECT_EQ(keys->at("Name"), "Big");
    }
  }
  EXPECT_FALSE(read_desktop_entry_file(dir / "missing.desktop"));
}

}  // namespace
}  // namespace bv::apps
