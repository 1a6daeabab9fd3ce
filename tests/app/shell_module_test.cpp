#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell_module.hpp"
#include "runtime/platform_words.hpp"
#include "support/program.hpp"
#include "support/program_copy.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

namespace fs = std::filesystem;

// The desktop libraries a headless run must not load.
bool is_desktop_library(const std::string& name) {
  for (const char* word :
       {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "appindicator", "libgio-", "libbrimvale-shell"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

// DT_NEEDED entries of a 64-bit ELF file, read through its section headers.
std::vector<std::string> needed_libraries(const fs::path& file) {
  const std::string b = test::read_file(file);
  std::vector<std::string> out;
  if (b.size() < sizeof(Elf64_Ehdr) || std::memcmp(b.data(), ELFMAG, SELFMAG) != 0) return out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, b.data(), sizeof eh);
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh{};
    const std::size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
    if (at + sizeof sh <= b.size()) std::memcpy(&sh, b.data() + at, sizeof sh);
    return sh;
  };
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr dyn = section(i);
    if (dyn.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strtab = section(dyn.sh_link);
    for (std::size_t at = dyn.sh_offset; at + sizeof(Elf64_Dyn) <= dyn.sh_offset + dyn.sh_size;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, b.data() + at, sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED && strtab.sh_offset + d.d_un.d_val < b.size())
        out.emplace_back(b.c_str() + strtab.sh_offset + d.d_un.d_val);
    }
  }
  return out;
}

TEST(ShellModule, TheProgramLinksNoDesktopLibrary) {
  const std::vector<std::string> needed = needed_libraries(BRIMVALE_EXE);
  ASSERT_FALSE(needed.empty());  // the reader found the dynamic section
  for (const std::string& n : needed) EXPECT_FALSE(is_desktop_library(n)) << n;
  // The module is what links them.
  bool module_links_gtk = false;
  for (const std::string& n : needed_libraries(BRIMVALE_SHELL_MODULE)) module_links_gtk |= n.find("libgtk-3") == 0;
  EXPECT_TRUE(module_links_gtk);
}

TEST(ShellModule, AHeadlessRunMapsNoDesktopLibrary) {
  struct Case {
    const char* name;
    test::EnvList display;
  };
  const Case cases[] = {
      {"asked", {{"BRIMVALE_HEADLESS", "1"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}},
      {"no display", {{"BRIMVALE_HEADLESS", "\x01"}, {"DISPLAY", "\x01"}, {"WAYLAND_DISPLAY", "\x01"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    fs::create_directories(dir / "tmp");
    const std::uint16_t port = test::free_port();
    test::EnvList env{{"BRIMVALE_PORT", std::to_string(port)},
                      {"BRIMVALE_DATA_DIR", (dir / "data").string()},
                      {"XDG_RUNTIME_DIR", (dir / "run").string()},
                      {"TMPDIR", (dir / "tmp").string()},
                      {"BRIMVALE_RELAY_URL", "off"},
                      {"BRIMVALE_OTA_URL", "http://127.0.0.1:9/m.json"}};
    env.insert(env.end(), c.display.begin(), c.display.end());
    test::Child child = test::start(dir, env, "headless");
    ASSERT_TRUE(test::healthy(port, std::chrono::seconds(10))) << c.name << test::read_file(child.stderr_path);
    const std::string maps = test::read_file("/proc/" + std::to_string(child.pid) + "/maps");
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(test::wait_for(child.pid, std::chrono::seconds(10)), 0) << c.name;
    EXPECT_NE(maps.find("libc.so"), std::string::npos) << c.name;  // the maps were read
    std::size_t line_start = 0;
    while (line_start < maps.size()) {
      std::size_t end = maps.find('\n', line_start);
      if (end == std::string::npos) end = maps.size();
      const std::string line = maps.substr(line_start, end - line_start);
      EXPECT_FALSE(is_desktop_library(line)) << c.name << ": " << line;
      line_start = end + 1;
    }
    EXPECT_EQ(test::read_file(child.stderr_path).find("桌面"), std::string::npos) << c.name;
  }
}

TEST(ShellModule, StampRules) {
  struct Case {
    const char* version;
    std::uint32_t interface;
    std::string mismatch;
  };
  const std::string program = std::string(kAppVersion) + "/" + std::to_string(kShellInterfaceVersion);
  const Case cases[] = {
      {kAppVersion, kShellInterfaceVersion, ""},
      {"0.0.1", kShellInterfaceVersion,
       "版本不符（组件 0.0.1/" + std::to_string(kShellInterfaceVersion) + "，程序 " + program + "）"},
      {kAppVersion, kShellInterfaceVersion + 1,
       "版本不符（组件 " + std::string(kAppVersion) + "/" + std::to_string(kShellInterfaceVersion + 1) + "，程序 " +
           program + "）"},
      {nullptr, kShellInterfaceVersion,
       "版本不符（组件 ?/" + std::to_string(kShellInterfaceVersion) + "，程序 " + program + "）"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shell_module_mismatch(ShellModuleStamp{c.version, c.interface}), c.mismatch)
        << (c.version ? c.version : "(null)") << " " << c.interface;
}

TEST(ShellModule, OpensTheBuiltModuleAndRefusesWhatDoesNotFit) {
  Result<const ShellModule*> built = open_shell_module(fs::path(BRIMVALE_SHELL_MODULE));
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_STREQ((*built)->stamp.app_version, kAppVersion);
  EXPECT_EQ((*built)->stamp.interface_version, kShellInterfaceVersion);
  // The loader was given the descriptor the stamp was read from, not the
  // path a second time, so a file swapped in meanwhile was never loaded.
  Dl_info loaded{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>((*built)->start), &loaded), 0);
  EXPECT_TRUE(std::string(loaded.dli_fname).starts_with("/proc/self/fd/")) << loaded.dli_fname;

  TempDir dir;
  const fs::path missing = dir / "libbrimvale-shell.so";
  const fs::path no_program = dir / "no-program";
  EXPECT_FALSE(open_shell_module(missing));
  Result<const ShellModule*> none = load_shell_module(std::vector<fs::path>{missing}, no_program);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "未找到 libbrimvale-shell.so");

  // A library without a stamp: the C++ runtime this test runs on.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&std::terminate), &info), 0);
  const fs::path runtime = info.dli_fname;
  Result<const ShellModule*> other = open_shell_module(runtime);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "缺少版本标记");
  // Not a library at all.
  test::write_file(missing, "not a library");
  Result<const ShellModule*> text = open_shell_module(missing);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "缺少版本标记");

  // The first that exists and fits is taken; a refusal names the file.
  Result<const ShellModule*> taken =
      load_shell_module(std::vector<fs::path>{dir / "absent.so", runtime, fs::path(BRIMVALE_SHELL_MODULE)}, no_program);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, *built);
  Result<const ShellModule*> refused = load_shell_module(std::vector<fs::path>{missing, runtime}, no_program);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, missing.string() + "：缺少版本标记");
  // Last comes the copy inside the program file.
  Result<const ShellModule*> own = load_shell_module(std::vector<fs::path>{missing, runtime}, BRIMVALE_EXE);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_STREQ((*own)->stamp.app_version, kAppVersion);
}

// The lines of this process's memory map that name `path`.
std::size_t mappings_of(const fs::path& path) {
  const std::string maps = test::read_file("/proc/self/maps");
  std::size_t n = 0;
  for (std::size_t at = maps.find(path.string()); at != std::string::npos; at = maps.find(path.string(), at + 1)) ++n;
  return n;
}

TEST(ShellModule, StampsAreReadFromTheFileAndAModuleThatDoesNotFitIsNeverLoaded) {
  TempDir dir;
  const std::string module = test::read_file(BRIMVALE_SHELL_MODULE);
  const std::string magic = std::string("brimvale-shell-stamp") + '\0';
  const std::size_t stamp_at = module.find(magic + kAppVersion + '\0');
  ASSERT_NE(stamp_at, std::string::npos);
  const std::size_t interface_at = stamp_at + magic.size() + std::strlen(kAppVersion) + 1;
  ASSERT_EQ(module.substr(interface_at, 2), std::to_string(kShellInterfaceVersion) + '\0');
  auto variant = [&](const std::string& name, std::size_t at, const std::string& bytes) {
    std::string copy = module;
    copy.replace(at, bytes.size(), bytes);
    test::write_file(dir / name, copy);
    return dir / name;
  };
  // Another release's module: every version text of the file differs.
  const fs::path older = dir / "older.so";
  ASSERT_GE(test::copy_with_version(BRIMVALE_SHELL_MODULE, older, kAppVersion, "0.2.7"), 2u);

  const std::string program = std::string(kAppVersion) + "/" + std::to_string(kShellInterfaceVersion);
  struct Case {
    const char* name;
    fs::path file;
    std::string version;  // the stamp read, or empty when refused before
    std::uint32_t interface;
    std::string refusal;  // of open_shell_module
  };
  const Case cases[] = {
      {"built", BRIMVALE_SHELL_MODULE, kAppVersion, kShellInterfaceVersion, ""},
      {"older release", older, "0.2.7", kShellInterfaceVersion,
       "版本不符（组件 0.2.7/" + std::to_string(kShellInterfaceVersion) + "，程序 " + program + "）"},
      {"other interface", variant("interface.so", interface_at, "7"), kAppVersion, 7,
       "版本不符（组件 " + std::string(kAppVersion) + "/7，程序 " + program + "）"},
      {"broken magic", variant("magic.so", stamp_at, "B"), "", 0, "版本标记无效"},
      {"no interface number", variant("number.so", interface_at, "x"), "", 0, "版本标记无效"},
  };
  for (const Case& c : cases) {
    Result<ShellModuleFileStamp> stamp = read_shell_module_stamp(c.file);
    if (c.version.empty()) {
      ASSERT_FALSE(stamp) << c.name;
      EXPECT_EQ(stamp.error().message, c.refusal) << c.name;
    } else {
      ASSERT_TRUE(stamp) << c.name << ": " << stamp.error().message;
      EXPECT_EQ(stamp->app_version, c.version) << c.name;
      EXPECT_EQ(stamp->interface_version, c.interface) << c.name;
    }
    Result<const ShellModule*> opened = open_shell_module(c.file);
    EXPECT_EQ(opened ? "" : opened.error().message, c.refusal) << c.name;
    // A refused module was never mapped, so none of its code ran.
    if (!c.refusal.empty()) {
      EXPECT_EQ(mappings_of(c.file), 0u) << c.name;
    }
  }
  Result<ShellModuleFileStamp> missing = read_shell_module_stamp(dir / "missing.so");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "无法读取组件文件：No such file or directory");

  // A program of another release carries its own module: its stamp is read
  // inside the program file, and it does not fit this program either.
  const fs::path newer = dir / "newer";
  ASSERT_GE(test::copy_with_version(BRIMVALE_EXE, newer, kAppVersion, "0.2.9"), 4u);
  Result<ShellModuleFileStamp> own = read_embedded_shell_module_stamp(BRIMVALE_EXE);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->app_version, kAppVersion);
  Result<ShellModuleFileStamp> carried = read_embedded_shell_module_stamp(newer);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_EQ(carried->app_version, "0.2.9");
  EXPECT_EQ(carried->interface_version, kShellInterfaceVersion);
  // Neither the older module nor the newer program's copy fits: nothing is
  // loaded, and the refusal named is the first candidate's.
  Result<const ShellModule*> nothing = load_shell_module(std::vector<fs::path>{older}, newer);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, older.string() + "：版本不符（组件 0.2.7/" +
                                         std::to_string(kShellInterfaceVersion) + "，程序 " + program + "）");
  EXPECT_EQ(mappings_of(older), 0u);
  EXPECT_EQ(mappings_of("/memfd:brimvale-shell"), 0u);
}

TEST(ShellModule, TheProgramFileCarriesItsOwnModule) {
  Result<const ShellModule*> own = open_embedded_shell_module(BRIMVALE_EXE);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_STREQ((*own)->stamp.app_version, kAppVersion);
  EXPECT_EQ((*own)->stamp.interface_version, kShellInterfaceVersion);
  EXPECT_NE((*own)->start, nullptr);

  TempDir dir;
  test::write_file(dir / "not-elf", "not a program");
  struct Case {
    fs::path program;
    std::string error;
  };
  const Case cases[] = {
      {BRIMVALE_SHELL_MODULE, "程序文件中没有内置桌面组件"},
      {dir / "not-elf", "程序文件中没有内置桌面组件"},
      {dir / "missing", "无法读取程序文件：No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<const ShellModule*> m = open_embedded_shell_module(c.program);
    ASSERT_FALSE(m) << c.program;
    EXPECT_EQ(m.error().message, c.error) << c.program;
  }
}

TEST(ShellModule, LooksBesideTheProgramFirst) {
  const std::vector<fs::path> c = shell_module_candidates();
  ASSERT_FALSE(c.empty());
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(c.front(), exe.parent_path() / "libbrimvale-shell.so");
  // Then the library folder of the install the program stands in.
  const fs::path install =
      (exe.parent_path() / BRIMVALE_MODULE_DIR_FROM_BIN_FOR_TESTS / "libbrimvale-shell.so").lexically_normal();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[1], install);
  // The build tree comes last, for a program of the build tree such as
  // this test (here it is also the tests' own folder).
  EXPECT_NE(std::find(c.begin(), c.end(), fs::path(BRIMVALE_SHELL_MODULE)), c.end());
}

// Whether the last probe record says the page has loaded in a shown window.
bool window_shows_page(const fs::path& probe) {
  try {
    const nlohmann::json j = nlohmann::json::parse(test::read_file(probe));
    return j.value("event", "") != "" && j["page"].is_string() && j["visible"] == true &&
           nlohmann::json::parse(j["page"].get<std::string>()).is_object();
  } catch (...) {
    return false;
  }
}

// A program of another release than the module left where it looks first
// (what a self-update leaves behind) starts with the module it carries,
// wherever the stale one lies; and an installed program takes the module of
// its own install, wherever it was installed.
TEST(ShellModule, AProgramOfAnotherReleaseNeverLoadsTheStaleModule) {
  using namespace std::chrono_literals;
  std::optional<fs::path> xvfb = test::find_tool("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  TempDir dir;
  test::VirtualDisplay display;
  ASSERT_TRUE(display.start(dir, *xvfb)) << test::read_file(dir / "xvfb.log");
  // A program that runs from the build tree looks at the build's module.
  const fs::path in_build = fs::path(BRIMVALE_TEST_ARTIFACT_DIR) / ("stale-module-" + std::to_string(::getpid()));
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_in_build{in_build};

  const std::string newer = "0.2.9";
  const std::string source_page = test::read_file(fs::path(BRIMVALE_SOURCE_DIR) / "desktop-ui/dist/index.html");
  const std::string install_page = "<!doctype html><title>the installed panel</title>";
  const fs::path module_dir = BRIMVALE_MODULE_DIR_FROM_BIN_FOR_TESTS;
  const fs::path resource_dir = BRIMVALE_RESOURCE_DIR_FROM_BIN_FOR_TESTS;
  struct Case {
    const char* name;
    fs::path program;
    std::string version;
    fs::path module_copy;  // where a copy of the built module is put, if anywhere
    bool install_page;     // the install carries its own panel files
    bool own_copy;         // the one module the program loads: the copy it carries, else the copy put beside
  };
  const Case cases[] = {
      {"stale module beside the program", dir / "beside/bin/brimvale", newer, dir / "beside/bin/libbrimvale-shell.so",
       false, true},
      {"stale module in the install's library folder", dir / "prefix/bin/brimvale", newer,
       (dir / "prefix/bin" / module_dir / "libbrimvale-shell.so").lexically_normal(), true, true},
      {"stale module only in the build tree", in_build / "brimvale", newer, {}, false, true},
      {"fitting module of an install with another prefix", dir / "local/bin/brimvale", kAppVersion,
       (dir / "local/bin" / module_dir / "libbrimvale-shell.so").lexically_normal(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t patched = test::copy_with_version(BRIMVALE_EXE, c.program, kAppVersion, c.version);
    ASSERT_GE(patched, 4u);  // the program's texts and those of the module it carries
    if (!c.module_copy.empty()) {
      fs::create_directories(c.module_copy.parent_path());
      fs::copy_file(BRIMVALE_SHELL_MODULE, c.module_copy);
    }
    if (c.install_page) {
      const fs::path dist = (c.program.parent_path() / resource_dir / "desktop-ui/dist").lexically_normal();
      fs::create_directories(dist);
      test::write_file(dist / "index.html", install_page);
    }
    const fs::path home = c.program.parent_path() / "home";
    const fs::path probe = home / "probe.json";
    const std::uint16_t port = test::free_port();
    const std::string tag = "run-" + std::to_string(&c - cases);
    test::make_desktop_dirs(home);
    test::EnvList env = test::desktop_env(home, display.name(), port);
    for (auto& e : test::loader_log_env(dir / (tag + ".ld"))) env.push_back(e);
    env.emplace_back("BRIMVALE_TEST_PROBE", probe.string());
    env.emplace_back("BRIMVALE_OTA_URL", "http://127.0.0.1:9/m.json");
    test::Child app = test::start_program(dir, c.program.string(), {}, env, tag);
    ASSERT_TRUE(test::healthy(port, 30s)) << test::read_file(app.stderr_path);
    const nlohmann::json health = nlohmann::json::parse(test::http_call(port, "GET", "/api/health").body);
    EXPECT_EQ(health["version"], c.version);
    EXPECT_EQ(test::http_call(port, "GET", "/").body, c.install_page ? install_page : source_page);
    bool shown = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !shown && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
      shown = window_shows_page(probe);
    EXPECT_TRUE(shown) << test::read_file(probe) << test::read_file(app.stderr_path);
    // One module was loaded, through the descriptor its stamp was read
    // from, never another before it, and it stays.
    using Images = std::vector<std::vector<std::string>>;
    EXPECT_EQ(test::shell_modules_loaded(dir / (tag + ".ld"), app.pid), (Images{{"(through a descriptor)"}}));
    const std::string mapped = c.own_copy ? "/memfd:brimvale-shell (deleted)" : c.module_copy.string();
    EXPECT_EQ(test::shell_modules_mapped(app.pid), std::set<std::string>{mapped});
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(test::wait_for(app.pid, 15s), 0);
    const std::string err = test::read_file(app.stderr_path);
    EXPECT_FALSE(test::shows_a_crash(err)) << err;
    EXPECT_EQ(err.find("无法加载桌面组件"), std::string::npos) << err;
    std::error_code ec;
    fs::remove(c.program, ec);
  }
}

// The library folder of the install the program seems to stand in counts
// only where nobody else may write: a program run from a folder that any
// user may write (as /tmp) must not load a module anyone could have put
// there. In the user's own folder the module is loaded, through the
// descriptor its stamp was read from.
TEST(ShellModule, TheLibraryFolderBesideTheProgramCountsOnlyWhereNobodyElseMayWrite) {
  using namespace std::chrono_literals;
  std::optional<fs::path> xvfb = test::find_tool("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  TempDir dir;
  test::VirtualDisplay display;
  ASSERT_TRUE(display.start(dir, *xvfb)) << test::read_file(dir / "xvfb.log");
  const fs::path root = fs::canonical(dir.path()) / "t";
  const fs::path program = root / "build/brimvale";
  test::place_program(program);
  const fs::path module =
      (program.parent_path() / BRIMVALE_MODULE_DIR_FROM_BIN_FOR_TESTS / "libbrimvale-shell.so").lexically_normal();
  fs::create_directories(module.parent_path());
  fs::copy_file(BRIMVALE_SHELL_MODULE, module);

  struct Case {
    const char* name;
    mode_t mode;  // of the folder the program's folder is in
    bool used;
  };
  const Case cases[] = {
      {"shared with every user", 0777, false},
      {"writable by the group", 0775, false},
      {"the user's own", 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
    const std::string tag = "run-" + std::to_string(&c - cases);
    const fs::path home = dir / ("home-" + tag);
    const fs::path probe = home / "probe.json";
    const std::uint16_t port = test::free_port();
    test::make_desktop_dirs(home);
    test::EnvList env = test::desktop_env(home, display.name(), port);
    for (auto& e : test::loader_log_env(dir / (tag + ".ld"))) env.push_back(e);
    env.emplace_back("BRIMVALE_TEST_PROBE", probe.string());
    env.emplace_back("BRIMVALE_OTA_URL", "http://127.0.0.1:9/m.json");
    test::Child app = test::start_program(dir, program.string(), {}, env, tag);
    ASSERT_TRUE(test::healthy(port, 30s)) << test::read_file(app.stderr_path);
    // Either way the window comes, with the module beside or the copy the
    // program carries.
    bool shown = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !shown && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
      shown = window_shows_page(probe);
    EXPECT_TRUE(shown) << test::read_file(probe) << test::read_file(app.stderr_path);
    using Images = std::vector<std::vector<std::string>>;
    EXPECT_EQ(test::shell_modules_loaded(dir / (tag + ".ld"), app.pid), (Images{{"(through a descriptor)"}}));
    EXPECT_EQ(test::shell_modules_mapped(app.pid),
              std::set<std::string>{c.used ? module.string() : "/memfd:brimvale-shell (deleted)"});
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(test::wait_for(app.pid, 15s), 0);
    const std::string err = test::read_file(app.stderr_path);
    EXPECT_FALSE(test::shows_a_crash(err)) << err;
    const std::string skipped =
        "已跳过桌面组件 " + module.string() + "（目录 " + root.string() + " 可被组或其他用户写入）\n";
    EXPECT_EQ(err.find(skipped) != std::string::npos, !c.used) << err;
  }
  ::chmod(root.c_str(), 0755);
}

}  // namespace
