#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "app/startup.hpp"
#include "support/http_call.hpp"
#include "support/program.hpp"
#include "support/program_copy.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;

namespace {

using bv::test::ScopedEnv;
namespace fs = std::filesystem;

TEST(Startup, PortRules) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  const Case cases[] = {{nullptr, 28420}, {"", 28420},       {"+", 28420},     {"-", 28420},
                        {"-1", 28420},    {" 8080", 28420},  {"8080 ", 28420}, {"80.0", 28420},
                        {"0x50", 28420},  {"65536", 28420},  {"++1", 28420},   {"99999999999999999999", 28420},
                        {"+8080", 8080},  {"0008080", 8080}, {"65535", 65535}, {"0", 0},
                        {"\xff", 28420}};
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(Startup, DataDirectoryAndStartupLog) {
  TempDir dir;
  {
    ScopedEnv d("BRIMVALE_DATA_DIR", "rel/dir");
    EXPECT_EQ(resolve_data_dir().value(), std::filesystem::path("rel/dir"));
  }
  {
    ScopedEnv d("BRIMVALE_DATA_DIR", nullptr);
    ScopedEnv h("HOME", "/Users/ann");
    EXPECT_EQ(resolve_data_dir().value(), std::filesystem::path("/Users/ann/.brimvale"));
  }
  {
    ScopedEnv d("BRIMVALE_DATA_DIR", nullptr);
    ScopedEnv h("HOME", nullptr);
    EXPECT_EQ(resolve_data_dir().error().message, "无法确定数据目录");
  }
  auto data = dir / "a" / "b";
  auto log = write_startup_log(data, "setup", "line one\nline two");
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, data / "startup.log");
  ASSERT_TRUE(write_startup_log(data, "server", "again"));
  const std::string text = test::read_file(*log);
  std::regex record(R"(\[\d+\] v0\.2\.8 \(linux/[a-z0-9_]+\) stage=setup exe=/[^\n]+\nline one\nline two\n\n)"
                    R"(\[\d+\] v0\.2\.8 \(linux/[a-z0-9_]+\) stage=server exe=/[^\n]+\nagain\n\n)");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
  EXPECT_EQ(startup_log_suffix("/x/startup.log"), "\n\n诊断日志：/x/startup.log");

  // A regular file where the data directory should be: the log goes to TMPDIR.
  test::write_file(dir / "file", "");
  ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
  std::filesystem::create_directory(dir / "tmp");
  EXPECT_EQ(write_startup_log(dir / "file", "build", "x").value(), dir / "tmp" / "brimvale-startup.log");
  EXPECT_EQ(write_startup_log(std::nullopt, "panic", "y").value(), dir / "tmp" / "brimvale-startup.log");
  EXPECT_EQ(test::mode_of(dir / "tmp" / "brimvale-startup.log"), 0600u);
}

TEST(Startup, PanelDirectorySearch) {
  TempDir dir;
  std::filesystem::create_directories(dir / "one");
  std::filesystem::create_directories(dir / "two" / "index.html");  // a directory does not count
  std::filesystem::create_directories(dir / "three");
  test::write_file(dir / "three" / "index.html", "x");
  EXPECT_EQ(find_panel_dir({dir / "one", dir / "two", dir / "three"}).value(), dir / "three");
  auto missing = find_panel_dir({dir / "one", dir / "two"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "未找到内置界面资源（desktop-ui/dist/index.html），软件安装包可能不完整。\n\n已尝试路径：\n  - " +
                (dir / "one").string() + "\n  - " + (dir / "two").string());
  auto candidates = panel_dir_candidates();
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates.front().filename(), "dist");
  EXPECT_NE(candidates.back().string().find("/../desktop-ui/dist"), std::string::npos);
}

TEST(Startup, RelayAddressRules) {
  struct Case {
    const char* value;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"off", std::nullopt},
      {" None ", std::nullopt},
      {"DISABLED", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
      {"relay.example.org", std::nullopt},
      {"ftp://relay.example.org", std::nullopt},
      {"https://", std::nullopt},
      {"wss://relay.example.org/", std::string("https://relay.example.org")},
      {" https://relay.example.org/room// ", std::string("https://relay.example.org/room")},
      {"WS://127.0.0.1:9000", std::string("http://127.0.0.1:9000")},
      {"http://localhost:9000/", std::string("http://localhost:9000")},
      {"http://192.168.1.5:9000", std::nullopt},  // tokens never travel in the clear to another machine
  };
  for (const auto& c : cases) EXPECT_EQ(relay_url_from(c.value), c.url) << c.value;
  EXPECT_EQ(relay_url_from(nullptr), std::optional<std::string>(BRIMVALE_DEFAULT_RELAY_URL_FOR_TESTS));
}

TEST(Startup, HostName) {
  {
    ScopedEnv c("COMPUTERNAME", "  desk-1 ");
    EXPECT_EQ(resolve_host_name(), "desk-1");
  }
  ScopedEnv c("COMPUTERNAME", "   ");
  ScopedEnv h("HOSTNAME", "laptop");
  EXPECT_EQ(resolve_host_name(), "laptop");
}

// ---------------------------------------------------------------------------
// The built executable.

using test::Child;
using test::free_port;
using test::healthy;
using test::start;
using test::wait_for;

class Executable : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> env(std::uint16_t port) {
    return {{"BRIMVALE_PORT", std::to_string(port)},
            {"BRIMVALE_DATA_DIR", (dir / "data").string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"TMPDIR", (dir / "tmp").string()},
            {"BRIMVALE_RELAY_URL", "off"},
            {"BRIMVALE_OTA_URL", "http://127.0.0.1:9/m.json"},
            {"BRIMVALE_HEADLESS", "1"}};
  }
  void SetUp() override {
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    std::filesystem::create_directories(dir / "tmp");
  }
};

TEST_F(Executable, ServesStopsCleanlyAndKeepsOneInstance) {
  const std::uint16_t port = free_port();
  Child first = start(dir, env(port), "first");
  ASSERT_TRUE(healthy(port, std::chrono::seconds(10))) << test::read_file(first.stderr_path);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "state.json"));

  // A second start hands over and ends at once, without binding its port.
  const std::uint16_t other = free_port();
  // The bound is loose: a sanitizer build on a busy machine starts slowly.
  Child second = start(dir, env(other), "second");
  EXPECT_EQ(wait_for(second.pid, std::chrono::seconds(5)), 0);
  EXPECT_ANY_THROW(test::http_call(other, "GET", "/api/health"));
  // It says so, with the port that stays in use.
  EXPECT_EQ(test::read_file(second.stderr_path),
            "Brimvale Panel 已在运行（端口 " + std::to_string(port) + "），本次启动的参数已交给它\n");

  // Ctrl+C ends it with status 0.
  kill(first.pid, SIGINT);
  EXPECT_EQ(wait_for(first.pid, std::chrono::seconds(5)), 0);

  // After kill -9 the stale guard does not block the next start.
  Child third = start(dir, env(port), "third");
  ASSERT_TRUE(healthy(port, std::chrono::seconds(10)));
  kill(third.pid, SIGKILL);
  wait_for(third.pid, std::chrono::seconds(5));
  Child fourth = start(dir, env(port), "fourth");
  EXPECT_TRUE(healthy(port, std::chrono::seconds(10))) << test::read_file(fourth.stderr_path);
  kill(fourth.pid, SIGTERM);
  EXPECT_EQ(wait_for(fourth.pid, std::chrono::seconds(5)), 0);
}

// Panel files above the program's folder count only where nobody else may
// write: a page found there is same-origin and may run the deck's commands.
TEST_F(Executable, PanelFilesAboveTheProgramCountOnlyWhereNobodyElseMayWrite) {
  const fs::path root = fs::canonical(dir.path()) / "t";
  const std::string source_page = test::read_file(fs::path(BRIMVALE_SOURCE_DIR) / "desktop-ui/dist/index.html");
  const std::string planted = "<!doctype html><title>found above the program</title>";
  struct Layout {
    const char* name;
    fs::path program;
    fs::path dist;
  };
  const fs::path build = root / "build";
  const Layout layouts[] = {
      {"the install's share folder", build / "brimvale",
       (build / BRIMVALE_RESOURCE_DIR_FROM_BIN_FOR_TESTS / "desktop-ui/dist").lexically_normal()},
      {"Resources beside the program's folder", build / "brimvale", root / "Resources/desktop-ui/dist"},
      {"three folders up", root / "x/y/bin/brimvale", root / "desktop-ui/dist"},
  };
  const mode_t modes[] = {0777, 01777, 0755};
  for (const Layout& l : layouts) {
    test::place_program(l.program);
    fs::create_directories(l.dist);
    test::write_file(l.dist / "index.html", planted);
    for (const mode_t mode : modes) {
      SCOPED_TRACE(std::string(l.name) + ", mode " + std::to_string(mode));
      ASSERT_EQ(::chmod(root.c_str(), mode), 0);
      const std::uint16_t port = free_port();
      Child app = test::start_program(dir, l.program.string(), {}, env(port), "panel");
      ASSERT_TRUE(healthy(port, std::chrono::seconds(10))) << test::read_file(app.stderr_path);
      const bool used = mode == 0755;
      EXPECT_EQ(test::http_call(port, "GET", "/").body, used ? planted : source_page);
      kill(app.pid, SIGTERM);
      EXPECT_EQ(wait_for(app.pid, std::chrono::seconds(5)), 0);
      const std::string err = test::read_file(app.stderr_path);
      const std::string skipped = "已跳过界面资源 " + (l.dist / "index.html").string() + "（目录 " + root.string() +
                                  " 可被组或其他用户写入）\n";
      EXPECT_EQ(err.find(skipped) != std::string::npos, !used) << err;
    }
    ::chmod(root.c_str(), 0755);
    fs::remove_all(l.dist);
    fs::remove(l.program);
  }
}

TEST_F(Executable, AClosingTerminalStopsItCleanly) {
  const std::uint16_t port = free_port();
  Child c = start(dir, env(port), "hup");
  ASSERT_TRUE(healthy(port, std::chrono::seconds(10))) << test::read_file(c.stderr_path);
  kill(c.pid, SIGHUP);
  EXPECT_EQ(wait_for(c.pid, std::chrono::seconds(5)), 0) << test::read_file(c.stderr_path);
}

TEST_F(Executable, RemovesTheTempFilesOfCutShortSavesAtStart) {
  const auto data = dir / "data";
  std::filesystem::create_directories(data / "screens" / "deep");
  const std::vector<std::filesystem::path> leftovers{data / ".tmpAbC123", data / "screens" / ".tmp9zZ0aQ",
                                                     data / "screens" / "deep" / ".tmpQQQQQQ"};
  // Only the exact form is the atomic write's.
  const std::vector<std::filesystem::path> kept{data / ".tmpAbC12", data / ".tmpAbC1234", data / "x.tmpAbC123",
                                                data / ".tmpAbC-23", data / ".TMPAbC123"};
  for (const auto& p : leftovers) test::write_file(p, "cut short");
  for (const auto& p : kept) test::write_file(p, "someone's");
  // A folder of that name is not a leftover file.
  std::filesystem::create_directories(data / ".tmpFOLDER");

  const std::uint16_t port = free_port();
  Child c = start(dir, env(port), "tmp");
  ASSERT_TRUE(healthy(port, std::chrono::seconds(10))) << test::read_file(c.stderr_path);
  for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_directory(data / ".tmpFOLDER"));
  kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_for(c.pid, std::chrono::seconds(5)), 0);
  const std::string err = test::read_file(c.stderr_path);
  EXPECT_NE(err.find("已清理数据目录中 3 个未完成保存留下的临时文件\n"), std::string::npos) << err;
}

// Values others could read are made the user's alone at start, not only at
// the next save; the text stays as it was, also when it cannot be read.
TEST_F(Executable, ASecretsFileOthersMayReadIsMadePrivateAtStart) {
  struct Case {
    mode_t mode;
    std::string text;
    mode_t after;
    int status;  // -1: it serves
  };
  const Case cases[] = {
      {0644, "{}\n", 0600, -1}, {0660, "{}\n", 0600, -1}, {0604, "{}\n", 0600, -1},
      {0600, "{}\n", 0600, -1}, {0400, "{}\n", 0400, -1}, {0644, "{", 0600, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.text);
    const fs::path data = dir / "data";
    fs::remove_all(data);
    fs::create_directories(data);
    test::write_file(data / "secrets.json", c.text);
    ASSERT_EQ(::chmod((data / "secrets.json").c_str(), c.mode), 0);
    const std::uint16_t port = free_port();
    Child app = start(dir, env(port), "secrets");
    if (c.status == -1) {
      ASSERT_TRUE(healthy(port, std::chrono::seconds(30))) << test::read_file(app.stderr_path);
      kill(app.pid, SIGTERM);
      EXPECT_EQ(wait_for(app.pid, std::chrono::seconds(15)), 0);
    } else {
      EXPECT_EQ(wait_for(app.pid, std::chrono::seconds(30)), c.status) << test::read_file(app.stderr_path);
    }
    EXPECT_EQ(test::mode_of(data / "secrets.json"), c.after);
    EXPECT_EQ(test::read_file(data / "secrets.json"), c.text);
  }
}

TEST_F(Executable, PortInUseIsReportedAndLogged) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(blocker, 1);
  socklen_t len = sizeof a;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  Child c = start(dir, env(port), "busy");
  EXPECT_EQ(wait_for(c.pid, std::chrono::seconds(10)), 1);
  ::close(blocker);
  const std::string err = test::read_file(c.stderr_path);
  const std::string p = std::to_string(port);
  EXPECT_NE(err.find("Brimvale Panel 启动失败：\n\n端口 " + p + " 已被占用或无法监听："), std::string::npos) << err;
  EXPECT_NE(err.find("眼镜依赖固定端口 " + p + "，请先退出占用该端口的程序（例如另一个 Brimvale）后再打开。"),
            std::string::npos);
  EXPECT_NE(err.find("诊断日志：" + (dir / "data" / "startup.log").string()), std::string::npos);
  EXPECT_NE(test::read_file(dir / "data" / "startup.log").find("stage=setup"), std::string::npos);
}

TEST_F(Executable, NoDataDirectory) {
  auto e = env(free_port());
  for (auto& [k, v] : e)
    if (k == "BRIMVALE_DATA_DIR") v = "\x01";
  e.emplace_back("HOME", "\x01");
  Child c = start(dir, e, "nodir");
  EXPECT_EQ(wait_for(c.pid, std::chrono::seconds(10)), 1);
  const std::string err = test::read_file(c.stderr_path);
  EXPECT_NE(err.find("Brimvale Panel 启动失败：\n\n无法确定数据目录"), std::string::npos) << err;
  EXPECT_NE(test::read_file(dir / "tmp" / "brimvale-startup.log").find("stage=setup"), std::string::npos);
}

// SIGTERM while a deck command runs: the command ends with its group, its
// request is answered, and the program exits at once rather than after the
// command's deadline.
TEST_F(Executable, AStopDuringADeckActionAnswersItAndEndsTheCommand) {
  const std::uint16_t port = free_port();
  Child c = start(dir, env(port), "deck");
  ASSERT_TRUE(healthy(port, std::chrono::seconds(10))) << test::read_file(c.stderr_path);
  const auto pid_file = dir / "sh.pid";
  const std::string deck =
      R"({"activePageIndex":0,"pages":[{"id":"p","name":"p","rows":1,"cols":1,"slots":[{"id":"slow","index":0,)"
      R"("label":"slow","icon":"terminal","actionType":"shell","target":"echo $$ > ')" +
      pid_file.string() + R"('; /bin/sleep 30; true"}]}]})";
  ASSERT_EQ(test::http_call(port, "PUT", "/api/deck", {{"content-type", "application/json"}}, deck).status, 200);

  std::optional<Response> answer;
  std::thread caller([&] {
    try {
      answer = test::http_call(port, "POST", "/api/deck/invoke", {{"content-type", "application/json"}},
                               R"({"slotId":"slow"})");
    } catch (...) {
    }
  });
  pid_t group = 0;
  for (int k = 0; k < 1000 && group == 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = std::filesystem::exists(pid_file) ? test::read_file(pid_file) : "";
    if (text.ends_with("\n")) group = std::stoi(text);
  }
  ASSERT_NE(group, 0);
  // The shell has forked its sleep.
  for (int k = 0; k < 500 && test::group_members(group).size() < 2; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(test::group_members(group).size(), 2u);

  kill(c.pid, SIGTERM);
  const int status = wait_for(c.pid, std::chrono::seconds(1));
  if (status == -1) {
    kill(c.pid, SIGKILL);
    wait_for(c.pid, std::chrono::seconds(5));
  }
  caller.join();
  EXPECT_EQ(status, 0) << test::read_file(c.stderr_path);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"ok":false,"message":"动作失败（signal: 9 (SIGKILL)）"})");
  std::vector<pid_t> left = test::group_members(group);
  for (int k = 0; k < 100 && !left.empty(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = test::group_members(group);
  }
  EXPECT_TRUE(left.empty());
  for (pid_t p : left) kill(p, SIGKILL);
}

}  // namespace
