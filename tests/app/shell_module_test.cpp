#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app/shell_module.hpp"
#include "runtime/platform_words.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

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

  TempDir dir;
  const fs::path missing = dir / "libbrimvale-shell.so";
  EXPECT_FALSE(open_shell_module(missing));
  Result<const ShellModule*> none = open_shell_module(std::vector<fs::path>{missing});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "未找到 libbrimvale-shell.so");

  // A library without the entry point: the C++ runtime this test runs on.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&std::terminate), &info), 0);
  const fs::path runtime = info.dli_fname;
  Result<const ShellModule*> other = open_shell_module(runtime);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "缺少入口 brimvale_shell_module");
  // Not a library at all.
  test::write_file(missing, "not a library");
  EXPECT_FALSE(open_shell_module(missing));

  // The first that exists and fits is taken; a refusal names the file.
  Result<const ShellModule*> taken =
      open_shell_module(std::vector<fs::path>{dir / "absent.so", runtime, fs::path(BRIMVALE_SHELL_MODULE)});
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, *built);
  Result<const ShellModule*> refused = open_shell_module(std::vector<fs::path>{missing, runtime});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind(missing.string() + "：", 0), 0u) << refused.error().message;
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
  // The build tree comes last (here it is also the tests' own folder).
  EXPECT_NE(std::find(c.begin(), c.end(), fs::path(BRIMVALE_SHELL_MODULE)), c.end());
}

}  // namespace
