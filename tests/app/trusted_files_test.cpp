// What the start takes as the program's own: the desktop shell module beside
// the program, a panel folder and all it holds, and the build tree's panel
// folder. Each is used only when nobody but the user (or root) could have
// changed it; otherwise it is passed over with one line and the next
// candidate serves.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/http_call.hpp"
#include "support/program.hpp"
#include "support/program_copy.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another user's ids (nobody's on Debian).
constexpr uid_t kOtherUser = 65534;

// The place under test decides three things in each row: which copy of the program runs, whether
// it gets a display or runs headless, and which path the skip line must name.
enum class Where {
  kModule,     // beside the program (with a display)
  kPanel,      // desktop-ui/dist beside the program
  kBuildTree,  // the build tree's desktop-ui/dist, of a program built elsewhere
};

// One start's places: a program in the user's own folder, a folder anyone
// may write and one of the user's beside it, and the stand-in build tree.
struct Layout {
  fs::path root, program, module, dist, open, own, build_top, build_dist;
};

// The program's own build of the panel page, and the page planted.
const std::string kPlanted = "<!doctype html><title>planted</title>";

// Copies the real shell module to `at` and sets its mode outright, so the row's result doesn't
// hang on the mode of the built file. It returns void because ASSERT_EQ needs that.
void plant_module(const fs::path& at, mode_t mode) {
  fs::create_directories(at.parent_path());
  fs::copy_file(BRIMVALE_SHELL_MODULE, at, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(at.c_str(), mode), 0);
}

// Makes the smallest panel that still has a subfolder, so a row can spoil the page, assets/ or a
// folder above them one at a time. Both files end at 0644 whatever the umask, which leaves the
// row's own change as the only ground for refusal.
void plant_panel(const fs::path& dist) {
  fs::create_directories(dist / "assets");
  test::write_file(dist / "index.html", kPlanted);
  test::write_file(dist / "assets/app.js", "app();");
  for (const fs::path& f : {dist / "index.html", dist / "assets/app.js"}) ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
}

// lchown changes a link itself rather than its target. Giving a file to another user takes root,
// hence needs_root on the rows that call this.
void give_away(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0); }

// A started program, stopped however the row ends.
struct Running {
  test::Child child;
  // Set once the exit status has been collected. From then on the pid may belong to another
  // process, so the destructor must not signal it. A wait that times out returns -1 and leaves
  // this false, and the destructor then kills the program.
  bool ended = false;
  // Its exit status, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit) {
    const int status = test::wait_for(child.pid, limit);
    ended = status != -1;
    return status;
  }
  ~Running() {
    if (!ended) test::kill_and_reap(child);
  }
};

TEST(TrustedFiles, WhatTheStartTakesAsItsOwn) {
  std::optional<fs::path> xvfb = test::find_tool("Xvfb");
  TempDir shared;
  test::VirtualDisplay display;
  // The display is started once for all module rows, and only if Xvfb was found. Without it those
  // rows are skipped, not failed.
  const bool with_display = xvfb && display.start(shared, *xvfb);
  test::StandInSourceTree build_tree;
  const fs::path built_program = shared / "built/brimvale";
  const bool with_build_tree = !build_tree.top().empty() && build_tree.program_from_stand_in(built_program) >= 1;
  // The page expected when the panel beside the program is refused: the next candidate is then the
  // real source tree's folder. It differs from kPlanted, so the body served tells which folder was
  // used.
  const std::string source_page = test::read_file(fs::path(BRIMVALE_SOURCE_DIR) / "desktop-ui/dist/index.html");
  const bool as_root = ::geteuid() == 0;

  struct Row {
    const char* planted;  // what, where, and its mode, owner or kind
    Where where;
    std::function<void(const Layout&)> plant;
    bool used;
    // The refusal the skip line gives; empty: no line.
    std::function<std::string(const Layout&)> why = [](const Layout&) { return std::string(); };
    bool needs_root = false;
  };
  // Each refusal is "文件 " or "目录 ", then the path at fault, then one of these endings. The path is
  // often not the candidate itself but a folder on the way to it.
  const std::string writable = " 可被组或其他用户写入", not_own = " 不属于当前用户或 root";
  const Row rows[] = {
      {"module beside the program, 0755", Where::kModule, [](const Layout& l) { plant_module(l.module, 0755); }, true},
      {"module beside the program, 0666", Where::kModule, [](const Layout& l) { plant_module(l.module, 0666); }, false,
       [&](const Layout& l) { return "文件 " + l.module.string() + writable; }},
      {"module beside the program, 0755, another user's", Where::kModule,
       [](const Layout& l) {
         plant_module(l.module, 0755);
         give_away(l.module);
       },
       false, [&](const Layout& l) { return "文件 " + l.module.string() + not_own; }, true},
      {"module beside the program, a link into a folder open to all", Where::kModule,
       [](const Layout& l) {
         // The module file is 0755 and the user's own, so the file alone would pass. It is refused
         // for the 0777 folder the link leads into, where anyone could swap it.
         plant_module(l.open / "libbrimvale-shell.so", 0755);
         fs::create_symlink(l.open / "libbrimvale-shell.so", l.module);
       },
       false, [&](const Layout& l) { return "目录 " + l.open.string() + writable; }},
      {"module beside the program, a link into the user's own folder", Where::kModule,
       [](const Layout& l) {
         plant_module(l.own / "libbrimvale-shell.so", 0755);
         fs::create_symlink(l.own / "libbrimvale-shell.so", l.module);
       },
       true},
      {"module beside the program, a FIFO", Where::kModule,
       [](const Layout& l) { ASSERT_EQ(::mkfifo(l.module.c_str(), 0644), 0); }, false},
      {"panel folder beside the program, files 0644", Where::kPanel, [](const Layout& l) { plant_panel(l.dist); },
       true},
      {"panel folder beside the program, index.html 0666", Where::kPanel,
       [](const Layout& l) {
         plant_panel(l.dist);
         ASSERT_EQ(::chmod((l.dist / "index.html").c_str(), 0666), 0);
       },
       false, [&](const Layout& l) { return "文件 " + (l.dist / "index.html").string() + writable; }},
      {"panel folder beside the program, index.html another user's", Where::kPanel,
       [](const Layout& l) {
         plant_panel(l.dist);
         give_away(l.dist / "index.html");
       },
       false, [&](const Layout& l) { return "文件 " + (l.dist / "index.html").string() + not_own; }, true},
      {"panel folder beside the program, assets/ 0777", Where::kPanel,
       [](const Layout& l) {
         plant_panel(l.dist);
         // The files inside stay 0644; write access to the folder is enough to replace them, so
         // the folder is what the refusal names.
         ASSERT_EQ(::chmod((l.dist / "assets").c_str(), 0777), 0);
       },
       false, [&](const Layout& l) { return "目录 " + (l.dist / "assets").string() + writable; }},
      {"panel folder beside the program, index.html a link into a folder open to all", Where::kPanel,
       [](const Layout& l) {
         plant_panel(l.dist);
         // Moves the page out, so that dist holds only a link to it. The page keeps mode 0644, and
         // the refusal names the open folder.
         fs::rename(l.dist / "index.html", l.open / "index.html");
         fs::create_symlink(l.open / "index.html", l.dist / "index.html");
       },
       false, [&](const Layout& l) { return "目录 " + l.open.string() + writable; }},
      {"panel folder beside the program, a link to a folder open to all", Where::kPanel,
       [](const Layout& l) {
         // Here the whole dist folder is the link. The refusal names `open`, the parent of the
         // link's target, so the check has to climb above the panel folder. Only the parent of
         // l.dist is made beforehand, since the link needs that name free.
         plant_panel(l.open / "dist");
         fs::create_directories(l.dist.parent_path());
         fs::create_directory_symlink(l.open / "dist", l.dist);
       },
       false, [&](const Layout& l) { return "目录 " + l.open.string() + writable; }},
      {"build tree's panel folder, the tree the user's own", Where::kBuildTree,
       [](const Layout& l) { plant_panel(l.build_dist); }, true},
      {"build tree's panel folder, the tree's top 0777", Where::kBuildTree,
       [](const Layout& l) {
         plant_panel(l.build_dist);
         ASSERT_EQ(::chmod(l.build_top.c_str(), 0777), 0);
       },
       false, [&](const Layout& l) { return "目录 " + l.build_top.string() + writable; }},
      {"build tree's panel folder, desktop-ui another user's", Where::kBuildTree,
       [](const Layout& l) {
         plant_panel(l.build_dist);
         // Only desktop-ui itself changes hands; dist and the files below stay the user's, so the
         // refusal must come from looking at a folder above the panel.
         give_away(l.build_top / "desktop-ui");
       },
       false, [&](const Layout& l) { return "目录 " + (l.build_top / "desktop-ui").string() + not_own; }, true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.planted);
    if (row.where == Where::kModule && !with_display) {
      std::cout << "skipped without Xvfb: " << row.planted << "\n";
      continue;
    }
    if (row.where == Where::kBuildTree && !with_build_tree) {
      std::cout << "skipped, the source tree's path is too short to stand in for: " << row.planted << "\n";
      continue;
    }
    if (row.needs_root && !as_root) {
      std::cout << "skipped, giving a file away needs root: " << row.planted << "\n";
      continue;
    }
    TempDir dir;
    Layout l;
    // The skip line is compared as text, so the root is canonical and holds no links of the
    // temporary folder's own path. The extra "t" level has a mode this test sets itself.
    l.root = fs::canonical(dir.path()) / "t";
    l.program = l.root / "bin/brimvale";
    l.module = l.root / "bin/libbrimvale-shell.so";
    l.dist = l.root / "bin/desktop-ui/dist";
    l.open = l.root / "open";
    l.own = l.root / "own";
    l.build_top = build_tree.top();
    l.build_dist = l.build_top / "desktop-ui/dist";
    fs::create_directories(l.open);
    fs::create_directories(l.own);
    ASSERT_EQ(::chmod(l.root.c_str(), 0755), 0);
    // create_directories obeys the umask: with 022 the folder would come out 0755 and the rows
    // that expect a refusal would find nothing to refuse.
    ASSERT_EQ(::chmod(l.open.c_str(), 0777), 0);
    // Takes back what an earlier row left in the shared tree: a top at 0777, a desktop-ui owned by
    // another user, or a planted panel.
    if (with_build_tree) {
      ASSERT_EQ(::chmod(l.build_top.c_str(), 0755), 0);
      fs::remove_all(l.build_top / "desktop-ui");
    }
    if (row.where == Where::kBuildTree) {
      l.program = built_program;
    } else {
      test::place_program(l.program);
    }
    // Runs after the program is placed, because several rows put a link or a FIFO straight into
    // bin/, which must exist by then.
    row.plant(l);

    const std::uint16_t port = test::free_port();
    test::EnvList env;
    if (row.where == Where::kModule) {
      test::make_desktop_dirs(dir / "desk");
      env = test::desktop_env(dir / "desk", display.name(), port);
    } else {
      fs::create_directories(dir / "run");
      ::chmod((dir / "run").c_str(), 0700);
      fs::create_directories(dir / "tmp");
      env = {{"BRIMVALE_PORT", std::to_string(port)},
             {"BRIMVALE_DATA_DIR", (dir / "data").string()},
             {"XDG_RUNTIME_DIR", (dir / "run").string()},
             {"TMPDIR", (dir / "tmp").string()},
             {"BRIMVALE_RELAY_URL", "off"},
             {"BRIMVALE_HEADLESS", "1"}};
    }
    // A loopback address keeps the update check of either environment on this machine.
    env.emplace_back("BRIMVALE_OTA_URL", "http://127.0.0.1:9/m.json");
    Running app{test::start_program(dir, l.program.string(), {}, env, "run")};

    if (row.where == Where::kBuildTree && !row.used) {
      // No other candidate holds the page: the start ends.
      EXPECT_EQ(app.wait(30s), 1) << test::read_file(app.child.stderr_path);
    } else {
      // A failure here ends only this row: `continue` goes on to the next, and the Running
      // destructor kills the program.
      if (!test::healthy(port, 30s)) {
        ADD_FAILURE() << "it does not serve: " << test::read_file(app.child.stderr_path);
        continue;
      }
      if (row.where == Where::kModule) {
        // The module is loaded before the port is bound. Unused, the copy
        // inside the program is loaded instead.
        const fs::path module = row.used ? fs::canonical(l.module) : fs::path();
        // The set must match exactly, so a second module mapped beside the right one fails too.
        // Mappings show resolved paths: for the link into the user's own folder, the expected
        // entry is own/libbrimvale-shell.so, not the link in bin/.
        EXPECT_EQ(test::shell_modules_mapped(app.child.pid),
                  std::set<std::string>{row.used ? module.string() : "/memfd:brimvale-shell (deleted)"});
      } else {
        EXPECT_EQ(test::http_call(port, "GET", "/").body, row.used ? kPlanted : source_page);
      }
      ::kill(app.child.pid, SIGTERM);
      EXPECT_EQ(app.wait(15s), 0);
    }
    // Read after the program has ended, so the log is complete.
    const std::string err = test::read_file(app.child.stderr_path);
    const std::string why = row.why(l);
    // The candidate passed over, as opposed to the path at fault inside `why`. With assets/ at
    // 0777 the line names dist/index.html first and gives dist/assets in the brackets.
    fs::path named = row.where == Where::kModule ? l.module : l.dist / "index.html";
    // Matched as text too, so "src/.." must stay in the path and not be normalised away.
    if (row.where == Where::kBuildTree) named = l.build_top / "src/../desktop-ui/dist/index.html";
    const std::string what = row.where == Where::kModule ? "桌面组件" : "界面资源";
    const std::string line = "已跳过" + what + " " + named.string() + "（" + why + "）\n";
    // An empty reason covers the used candidates and also the FIFO, which is passed over without a
    // line.
    if (why.empty()) {
      EXPECT_EQ(err.find("已跳过"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(line), std::string::npos) << "wanted: " << line << "got: " << err;
    }
    // Holds for refused modules as well: falling back to the built-in copy must bring neither a
    // crash nor a load error.
    if (row.where == Where::kModule) {
      EXPECT_FALSE(test::shows_a_crash(err)) << err;
      EXPECT_EQ(err.find("无法加载桌面组件"), std::string::npos) << err;
    }
  }
}

}  // namespace
