#include "app/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <thread>

#include "app/shell_module.hpp"
#include "fs/atomic_write.hpp"
#include "fs/descriptor.hpp"
#include "fs/private_folders.hpp"
#include "net/http_server.hpp"
#include "net/url_check.hpp"
#include "relay/hooks.hpp"
#include "relay/link.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/child_process.hpp"
#include "runtime/cpus.hpp"
#include "runtime/instance_guard.hpp"
#include "runtime/log.hpp"
#include "runtime/open_files.hpp"
#include "runtime/platform_words.hpp"
#include "runtime/text.hpp"
#include "server/desktop/codex_bridge.hpp"
#include "server/desktop/deck_desktop.hpp"
#include "server/router/router.hpp"
#include "server/tasks/icon_extraction.hpp"
#include "server/tasks/ticks.hpp"
#include "shell_api/program_shell.hpp"
#include "storage/app_prefs.hpp"

namespace bv {

namespace fs = std::filesystem;

namespace {

// Lets aborted tasks unwind while the loop still runs: a task left waiting
// on a signal of the state would never be freed. A fetch under way is not
// waited out past `limit`.
boost::asio::awaitable<void> join_all(std::vector<TaskHandle>& tasks) {
  for (TaskHandle& t : tasks) co_await t.join();
}

boost::asio::awaitable<void> join_aborted(std::vector<TaskHandle>& tasks, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  co_await (join_all(tasks) || timer.async_wait(boost::asio::use_awaitable));
}

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// Every child of the program: the server's and those of the code that runs
// on the shared runner (the apps' tools, the shell's URL opener).
void stop_all_children(AppState& app) {
  stop_children(app);
  shared_child_runner().stop();
}

// SIGINT, SIGTERM and SIGHUP, handled from the start of serving until the
// process ends: the first one calls back, every later one is taken and
// dropped. Our own handler, not Asio's signal set: a set that goes hands the
// signals back to their defaults, and until it could be told to ignore them a
// signal taken by any thread would end the process. Here each signal always
// has a disposition that keeps the process alive: the handler, then ignore.
class StopSignals {
 public:
  explicit StopSignals(boost::asio::io_context& io) : reader_(io) {}
  ~StopSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int s : kSignals) ::sigaction(s, &ignore, nullptr);
    // A handler already running on another thread may still write: the pipe
    // stays open until the process ends, so its descriptor is never another
    // file's by then.
    write_end_.store(-1);
    (void)reader_.release();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void on_first(std::function<void()> first) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      log_line(std::string("无法监听退出信号：") + std::strerror(errno));
      return;
    }
    reader_.assign(ends[0]);
    write_end_.store(ends[1]);
    first_ = std::move(first);
    struct sigaction take {};
    take.sa_handler = &StopSignals::taken;
    sigfillset(&take.sa_mask);
    take.sa_flags = SA_RESTART;
    for (int s : kSignals) ::sigaction(s, &take, nullptr);
    wait();
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  // Async-signal-safe: one byte to the pipe; a full pipe already says enough.
  static void taken(int) {
    const int saved = errno;
    const int fd = write_end_.load();
    if (fd >= 0) {
      const char byte = 1;
      (void)!::write(fd, &byte, 1);
    }
    errno = saved;
  }
  void wait() {
    reader_.async_read_some(boost::asio::buffer(drained_), [this](const boost::system::error_code& e, std::size_t) {
      if (e) return;
      if (auto first = std::exchange(first_, nullptr)) first();
      wait();
    });
  }
  static inline std::atomic<int> write_end_{-1};
  boost::asio::posix::stream_descriptor reader_;
  char drained_[64];
  std::function<void()> first_;
};

// The shell's dialog while the shell is up.
std::atomic<ErrorDialogPresenter> error_presenter{nullptr};

std::string exe_path_text() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "<unknown: " + ec.message() + ">";
  return to_valid_utf8(p.string());
}

}  // namespace

std::uint16_t parse_port(const char* value) {
  if (!value) return kDefaultPort;
  std::string_view v = value;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultPort;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultPort;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(n);
}

Result<fs::path> resolve_data_dir() {
  if (const char* d = std::getenv("BRIMVALE_DATA_DIR")) return fs::path(d);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".brimvale";
  return Error("无法确定数据目录");
}

std::optional<fs::path> user_temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return fs::path(r);
  // A private folder of our own: /tmp is shared with every user.
  fs::path own = "/tmp/brimvale-" + std::to_string(::getuid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077))
    return std::nullopt;
  return own;
}

namespace {

// The whole record or nothing: a write cut short (a full disk) is taken
// back, and a log made for it alone goes again.
Status append_record(const fs::path& file, const std::string& record) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  bool made = false;
  UniqueFd fd(::open(file.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    fd.reset(::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    made = fd.valid();
  }
  if (!fd) return Error(std::strerror(errno));
  struct stat before {};
  const bool sized = ::fstat(fd.get(), &before) == 0;
  if (write_all(fd.get(), record)) return ok_status();
  const int failure = errno;
  if (sized) (void)!::ftruncate(fd.get(), before.st_size);
  fd.reset();
  if (made) ::unlink(file.c_str());
  return Error(std::strerror(failure));
}

}  // namespace

Result<fs::path> write_startup_log(const std::optional<fs::path>& data_dir, std::string_view stage,
                                   std::string_view message) {
  const std::int64_t secs = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
  const std::string record = "[" + std::to_string(secs) + "] v" + kAppVersion + " (linux/" + kArch +
                             ") stage=" + std::string(stage) + " exe=" + exe_path_text() + "\n" + std::string(message) +
                             "\n\n";
  std::optional<Error> failed;
  if (data_dir && create_private_dirs(*data_dir)) {
    const fs::path file = *data_dir / "startup.log";
    Status written = append_record(file, record);
    if (written) return file;
    failed = Error("无法写入诊断日志 " + file.string() + "：" + written.error().message);
  }
  std::optional<fs::path> tmp = user_temp_dir();
  if (!tmp) return failed ? *failed : Error("无法写入诊断日志：没有可用的临时目录");
  const fs::path file = *tmp / "brimvale-startup.log";
  Status written = append_record(file, record);
  if (written) return file;
  // The first failure says most: the data folder is where the log belongs.
  return failed ? *failed : Error("无法写入诊断日志 " + file.string() + "：" + written.error().message);
}

std::string startup_log_suffix(const fs::path& log) { return "\n\n诊断日志：" + log.string(); }

std::string startup_log_suffix(const Result<fs::path>& log) {
  if (log) return startup_log_suffix(*log);
  return "\n\n" + log.error().message;
}

void show_error_dialog(const std::string& text) {
  log_line(text);
  if (ErrorDialogPresenter present = error_presenter.load()) present(text);
}

std::vector<fs::path> panel_dir_candidates() {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  // Panel pages run the deck's commands: those outside the program's own
  // folder count only where nobody else may write.
  auto add_outside = [&](const fs::path& dist, const fs::path& program_dir) {
    if (outside_place_is_private(dist, program_dir, dist / "index.html", "界面资源")) add(dist);
  };
  const std::vector<fs::path> exes = program_file_paths();
  // An installed program's own resources come before those of the
  // configured install: it may have been installed with another prefix.
  for (const fs::path& e : exes)
    add_outside((e.parent_path() / BRIMVALE_RESOURCE_FROM_BIN / "desktop-ui" / "dist").lexically_normal(),
                e.parent_path());
  add(fs::path(BRIMVALE_RESOURCE_DIR) / "desktop-ui" / "dist");
  for (const fs::path& e : exes) {
    const fs::path dir = e.parent_path();
    if (dir.empty()) continue;
    if (dir.has_parent_path() && dir.parent_path() != dir)
      add_outside(dir.parent_path() / "Resources" / "desktop-ui" / "dist", dir);
    add(dir / "desktop-ui" / "dist");
    add(dir / "resources" / "desktop-ui" / "dist");
    fs::path third = dir.parent_path().parent_path().parent_path();
    if (dir.parent_path() != dir && !third.empty() && third != dir.parent_path().parent_path())
      add_outside(third / "desktop-ui" / "dist", dir);
  }
  // The build tree's files, judged up to the source tree's top (the folder
  // that holds src/): a release build carries this path too, on machines
  // where anyone may have made it.
  const fs::path sources = BRIMVALE_APP_SOURCE_DIR;
  const fs::path built = sources / ".." / "desktop-ui" / "dist";
  if (place_is_private(built, sources.parent_path(), built / "index.html", "界面资源")) add(built);
  return out;
}

Result<fs::path> find_panel_dir(const std::vector<fs::path>& candidates) {
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(c / "index.html", ec)) continue;
    // Whatever the folder holds may be served into the page, which runs
    // the deck's commands: all of it must be the user's own.
    const Status own = check_private_tree(c, check_link_target);
    if (own) return c;
    log_skipped("界面资源", c / "index.html", own.error());
  }
  std::string tried;
  for (const fs::path& c : candidates) {
    if (!tried.empty()) tried += '\n';
    tried += "  - " + c.string();
  }
  return Error("未找到内置界面资源（desktop-ui/dist/index.html），软件安装包可能不完整。\n\n已尝试路径：\n" + tried);
}

std::string resolve_host_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* v = std::getenv(var); v && is_valid_utf8(v)) {
      std::string_view t = trim_unicode_space(v);
      if (!t.empty()) return std::string(t);
    }
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string name = to_valid_utf8(buf);
    std::string_view t = trim_unicode_space(name);
    if (!t.empty()) return std::string(t);
  }
  return "Brimvale";
}

std::optional<std::string> relay_url_from(const char* value) {
  std::string url;
  if (!value || !is_valid_utf8(value)) {
    url = BRIMVALE_DEFAULT_RELAY_URL;
  } else {
    std::string_view t = trim_unicode_space(value);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    const std::string l = lower_ascii(t);
    if (t.empty() || l == "off" || l == "none" || l == "disabled") return std::nullopt;
    if (l.rfind("wss://", 0) == 0) url = "https://" + std::string(t.substr(6));
    else if (l.rfind("ws://", 0) == 0) url = "http://" + std::string(t.substr(5));
    else if (l.rfind("https://", 0) == 0 || l.rfind("http://", 0) == 0) url = std::string(t);
    else return std::nullopt;
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_authority() ||
        parsed->host().empty())
      return std::nullopt;
    while (!url.empty() && url.back() == '/') url.pop_back();
  }
  // Tokens travel to the relay: plain http only to this machine.
  if (!url_is_allowed(url)) {
    log_line("中继地址不是 HTTPS，已关闭中继连接");
    return std::nullopt;
  }
  return url;
}

namespace {

[[noreturn]] void fail_stage(const char* opening, std::string_view stage, const std::string& message) {
  std::optional<fs::path> dir;
  if (auto d = resolve_data_dir()) dir = *d;
  const Result<fs::path> log = write_startup_log(dir, stage, message);
  show_error_dialog(std::string(opening) + message + startup_log_suffix(log));
  std::exit(1);
}

void report_uncaught() {
  std::string what = "unknown exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  std::optional<fs::path> dir;
  if (auto d = resolve_data_dir()) dir = *d;
  const Result<fs::path> log = write_startup_log(dir, "panic", what);
  show_error_dialog("Brimvale Panel 发生意外错误：" + what + startup_log_suffix(log));
  std::abort();
}

// Binds 0.0.0.0:port (address reuse, backlog 128) or fails with the report
// text users see.
Result<boost::asio::ip::tcp::acceptor> bind_port(boost::asio::io_context& io, std::uint16_t port) {
  auto acc = bind_listener(io.get_executor(), "0.0.0.0", port);
  if (acc) return std::move(acc).value();
  const std::string p = std::to_string(port);
  return Error("端口 " + p + " 已被占用或无法监听：" + acc.error().message + "\n\n眼镜依赖固定端口 " + p +
               "，请先退出占用该端口的程序（例如另一个 Brimvale）后再打开。");
}

// A start that fails while it holds the listener lets the port go first: a
// client is refused at once, not left waiting in the backlog while the
// dialog is up.
[[noreturn]] void fail_holding_listener(boost::asio::ip::tcp::acceptor& listener, const char* opening,
                                        std::string_view stage, const std::string& message) {
  boost::system::error_code ignored;
  listener.close(ignored);
  fail_stage(opening, stage, message);
}

// The desktop shell needs a display; BRIMVALE_HEADLESS=1 runs the server alone.
bool wants_desktop() {
  if (const char* h = std::getenv("BRIMVALE_HEADLESS"); h && std::string_view(h) == "1") return false;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

int run_app(int argc, char** argv) {
  std::set_terminate(report_uncaught);
  // Every connection costs a descriptor: take all the system allows.
  (void)raise_open_file_limit();
  const std::uint16_t port = parse_port(std::getenv("BRIMVALE_PORT"));
  const SecondStart self = this_start(argc, argv);

  std::shared_ptr<ProgramShell> shell;
  if (wants_desktop()) {
    // After an update, a module beside the program is the old one; the
    // copy inside the program file is always its own.
    Result<const ShellModule*> module = load_shell_module(shell_module_candidates(), "/proc/self/exe");
    if (!module) {
      log_line("无法加载桌面组件（" + module.error().message + "），以无界面方式运行");
    } else {
      shell = (*module)->start(argc, argv);
      if (!shell) log_line("无法打开桌面显示，以无界面方式运行");
    }
  }
  if (shell) error_presenter.store(shell->error_dialog_presenter());
  struct PresenterReset {
    ~PresenterReset() { error_presenter.store(nullptr); }
  } presenter_reset;

  std::optional<std::uint16_t> holder_port;
  auto guard = InstanceGuard::acquire(
      InstanceGuard::default_dir(), self,
      [shell](SecondStart start) {
        // Headless, there is nothing to bring forward.
        if (shell) shell->handle_second_instance(start);
      },
      &holder_port);
  if (!guard) fail_stage("Brimvale Panel 初始化失败：\n\n", "build", guard.error().message);
  if (guard->first == InstanceGuard::Outcome::Handed) {
    // Whatever port or data directory this start was given, the running
    // instance keeps its own: say so rather than end silently.
    log_line(holder_port
                 ? "Brimvale Panel 已在运行（端口 " + std::to_string(*holder_port) + "），本次启动的参数已交给它"
                 : std::string("Brimvale Panel 已在运行，本次启动的参数已交给它"));
    return 0;
  }

  // Accepting, signals and background tasks: the connections run on `loops`,
  // one per CPU the process may use.
  const unsigned network_threads = network_thread_count();
  boost::asio::io_context io(1);
  // Made before everything the end of the program waits for (the pools, the
  // state and its runner), so a further stop signal during any part of the
  // stop is taken here and ignored; the signals are added once serving.
  StopSignals signals(io);
  auto acceptor = bind_port(io, port);
  if (!acceptor) fail_stage("Brimvale Panel 启动失败：\n\n", "setup", acceptor.error().message);
  guard->second->set_port(acceptor->local_endpoint().port());
  auto data_dir = resolve_data_dir();
  if (!data_dir) fail_holding_listener(*acceptor, "Brimvale Panel 启动失败：\n\n", "setup", data_dir.error().message);
  // Holding the guard, no other instance writes here: a temporary file of
  // the atomic write is what a save cut short left behind.
  if (const std::size_t removed = remove_leftover_temp_files(*data_dir); removed > 0)
    log_line("已清理数据目录中 " + std::to_string(removed) + " 个未完成保存留下的临时文件");
  auto panel = find_panel_dir(panel_dir_candidates());
  if (!panel) fail_holding_listener(*acceptor, "Brimvale Panel 启动失败：\n\n", "setup", panel.error().message);

  ServerStartConfig config;
  config.data_dir = *data_dir;
  config.host_name = resolve_host_name();
  config.panel_dir = *panel;
  config.relay_url = relay_url_from(std::getenv("BRIMVALE_RELAY_URL"));
  std::vector<std::string> widget_warnings;
  config.widgets = widget_endpoints_from_env(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v || !is_valid_utf8(v)) return std::nullopt;
        return std::string(v);
      },
      widget_warnings);
  for (const std::string& w : widget_warnings) log_line(w);
  config.relay = relay_hooks();
  // The port read back from the listener: BRIMVALE_PORT=0 lets the system choose.
  config.port = acceptor->local_endpoint().port();
  config.shell = shell;

  auto app = build_app_state(config);
  if (!app) fail_holding_listener(*acceptor, "Brimvale 服务异常退出：", "server", app.error().chain());
  // Changes wait there for their save: enough threads that writers arriving
  // together share one flush, and file reads still find a free thread.
  auto pool = std::make_shared<BlockingPool>(16);
  std::vector<TaskHandle> tasks = spawn_background_tasks(*app, io.get_executor(), pool);
  // Connections spread over single-threaded loops: no scheduler lock shared
  // by every request.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  HttpServerOptions options;
  options.file_reads = pool;
  for (unsigned i = 0; i < network_threads; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    options.connection_executors.push_back(loops.back()->get_executor());
  }
  auto server = std::make_shared<HttpServer>(io.get_executor(), build_router(*app, pool), options);

  // The server stops gracefully: requests in progress finish, then the
  // background tasks end; `then` runs last.
  auto server_stopped = std::make_shared<std::atomic<bool>>(false);
  auto stop_server = [&](std::function<void()> then) {
    // From here on no child starts, by any path, and the running ones end
    // with their scope, so nothing the stop waits for waits on a child.
    stop_all_children(**app);
    boost::asio::co_spawn(
        io,
        [&, then]() -> boost::asio::awaitable<void> {
          // Downloads are given up first, so the requests and tasks waiting
          // on them end within the grace period rather than at a time-out.
          stop_fetches(**app);
          co_await server->shutdown();
          for (TaskHandle& t : tasks) t.abort();
          stop_codex_runs(**app);
          co_await stop_icon_extraction(**app);
          co_await join_aborted(tasks, std::chrono::seconds(2));
          co_await stop_relay_links(**app);
          server_stopped->store(true);
          if (then) then();
        },
        boost::asio::detached);
  };

  if (shell) {
    // The window and the menus are made before the server threads run; the
    // page's first request waits in the listen backlog meanwhile.
    const AppPrefs prefs = load_app_prefs(config.data_dir);
    ShellPanelOptions panel_options;
    panel_options.port = config.port;
    panel_options.theme = prefs.theme;
    panel_options.locale = prefs.locale;
    if (self.argv.size() > 1) panel_options.launch_args.assign(self.argv.begin() + 1, self.argv.end());
    if (Status s = shell->open_panel(panel_options); !s)
      fail_holding_listener(*acceptor, "Brimvale Panel 启动失败：\n\n", "setup", s.error().chain());
    if (Status s = shell->install_menus(); !s)
      fail_holding_listener(*acceptor, "Brimvale Panel 启动失败：\n\n", "setup", s.error().chain());
    shell->set_server_control([&io, &stop_server] { boost::asio::post(io, [&stop_server] { stop_server({}); }); },
                              server_stopped);
  }

  // Started only now: a window or menu that cannot be made above still
  // finds the listener in our hands, to let the port go before its dialog.
  // Nothing runs the loops yet, so clients wait in the backlog either way.
  server->start(std::move(*acceptor));
  log_line("Brimvale Panel " + std::string(kAppVersion) + " 正在监听端口 " + std::to_string(server->port()) +
           "，数据目录 " + config.data_dir.string());

  // Ctrl+C, a stop request or a closing terminal: serve what is in
  // progress, then end cleanly. Later ones change nothing.
  signals.on_first([&] {
    stop_server([&] {
      if (shell) {
        shell->quit(0);
        return;
      }
      for (auto& l : loops) l->stop();
      io.stop();
    });
  });
  std::vector<std::thread> workers;
  for (auto& l : loops)
    workers.emplace_back([&l] {
      auto keep = boost::asio::make_work_guard(*l);
      l->run();
    });
  int status = 0;
  if (shell) {
    // GTK owns the main thread; accepting and the background tasks get one of their own.
    workers.emplace_back([&io] {
      auto keep = boost::asio::make_work_guard(io);
      io.run();
    });
    status = shell->run();
    // The tray's quit ends the loop without the server's stop.
    stop_all_children(**app);
    stop_fetches(**app);
    for (auto& l : loops) l->stop();
    io.stop();
  } else {
    io.run();
  }
  for (std::thread& w : workers) w.join();
  return status;
}

}  // namespace bv
