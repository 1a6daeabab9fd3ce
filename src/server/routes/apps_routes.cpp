/*
 * Answers requests for installed applications, the picker and application icons. The three
 * coroutine handlers send slow work to the blocking pool and await it, so each captured local has
 * to stay alive until its job ends. A job that throws has its exception kept in `failed` and
 * answered after the try block as a 500, apart from errors the job returns as a value. The two
 * icon-set handlers are plain functions that use no pool.
 */
#include "server/routes/apps_routes.hpp"

#include <exception>
#include <optional>
#include <string>

#include "apps/icon_set.hpp"
#include "apps/installed_cache.hpp"
#include "apps/preview.hpp"
#include "apps/resolve.hpp"
#include "json/write.hpp"
#include "net/form_query.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/platform_words.hpp"
#include "runtime/text.hpp"
#include "server/state/app_state.hpp"
#include "server/state/views.hpp"

namespace bv {

namespace {

// The one key of a query that a handler reads.
Result<std::optional<std::string>> query_key(std::string_view query, std::string_view key) {
  return form_query_value(query, key);
}

Response query_refusal(const Error& e) {
  return text_response(400, "Failed to deserialize query string: " + e.message);
}

bool can_browse(const AppState& app) { return app.config.shell && app.config.shell->app_picker_available(); }

// `e` must not be null, since rethrowing a null pointer is undefined; the callers test `failed`
// first.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Gives a preview permit back when the rendering ends, however it ends.
struct PermitRelease {
  std::shared_ptr<Channel<Unit>> permits;
  // The destructor cannot await, so it takes a unit out without waiting; which unit comes out does
  // not matter, since only their number counts. The shared pointer keeps the channel alive until
  // then.
  ~PermitRelease() { (void)permits->try_recv(); }
};

}  // namespace

// Jobs handed to the pool capture by reference only: the values live in the
// coroutine frame.

boost::asio::awaitable<Response> handle_apps_installed(AppState& app, BlockingPool& pool, Request& request) {
  auto refresh = query_key(request.query(), "refresh");
  if (!refresh) co_return query_refusal(refresh.error());
  std::optional<std::vector<apps::InstalledApp>> list;
  // A requested refresh leaves `list` empty without looking at the cache, so it takes the same
  // path as a stale cache: scan, then replace the stored list for later requests.
  if (!apps::refresh_requested(*refresh)) list = app.installed_apps_cache.fresh(std::chrono::steady_clock::now());
  if (!list) {
    std::exception_ptr failed;
    try {
      auto scan = [] { return apps::scan_installed_apps(); };
      list = co_await pool.run(std::move(scan));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) co_return json_error_response({500, "扫描已安装应用失败：" + failure_text(failed)});
    app.installed_apps_cache.replace(std::chrono::steady_clock::now(), *list);
  }
  co_return json_response(json::write(apps::installed_apps_reply(kPanelPlatformWord, can_browse(app), *list)));
}

boost::asio::awaitable<Response> handle_apps_browse(AppState& app, BlockingPool& pool, Request&) {
  const std::shared_ptr<DesktopShell> shell = app.config.shell;
  if (!shell || !shell->app_picker_available())
    co_return json_response(json::write(apps::browse_reply(false, std::nullopt)));
  // Three layers tell the outcomes apart: the outer optional is empty until the job returns, the
  // Result holds a picker error, and the inner optional is empty when nothing was picked, which
  // gets a normal reply without an application.
  std::optional<Result<std::optional<std::string>>> picked;
  std::exception_ptr failed;
  try {
    auto pick = [&shell] { return shell->pick_application(); };
    picked.emplace(co_await pool.run(std::move(pick)));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return json_error_response({500, "应用选择器中断：" + failure_text(failed)});
  if (!*picked) co_return json_error_response({500, "打开应用选择器失败：" + picked->error().chain()});
  if (!picked->value()) co_return json_response(json::write(apps::browse_reply(true, std::nullopt)));
  const std::string path = *picked->value();
  std::optional<apps::InstalledApp> record;
  try {
    auto read = [&path] { return apps::read_picked_app(path); };
    record = co_await pool.run(std::move(read));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return json_error_response({500, "读取应用信息失败：" + failure_text(failed)});
  co_return json_response(json::write(apps::browse_reply(true, record)));
}

boost::asio::awaitable<Response> handle_apps_icon(AppState& app, BlockingPool& pool, Request& request) {
  auto target = query_key(request.query(), "target");
  if (!target) co_return query_refusal(target.error());
  const std::string trimmed(trim_unicode_space(target->value_or("")));
  // A missing target becomes an empty string and is refused like one made only of spaces. An
  // embedded NUL is refused too, since C-style system calls would read the text only up to it.
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos)
    co_return json_error_response({400, "缺少有效的应用目标"});
  const std::shared_ptr<Channel<Unit>> permits = app.preview_permits;
  // Sending a unit takes a permit and may suspend until there is room. The guard comes only after
  // a successful send; made earlier, a failed send would let it remove a unit belonging to another
  // request.
  if (!co_await permits->send(Unit{})) co_return json_error_response({500, "图标服务不可用"});
  PermitRelease release{permits};
  const std::filesystem::path data_dir = app.config.data_dir;
  std::optional<Result<std::optional<std::string>>> rendered;
  std::exception_ptr failed;
  try {
    auto render = [&data_dir, &trimmed] { return apps::render_app_preview_icon(data_dir, trimmed); };
    rendered.emplace(co_await pool.run(std::move(render)));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    log_line("应用预览图标任务异常：" + failure_text(failed));
    co_return json_error_response({500, "生成应用图标失败"});
  }
  if (!*rendered) {
    log_line("生成应用预览图标失败：" + rendered->error().chain());
    co_return json_error_response({500, "生成应用图标失败"});
  }
  if (!rendered->value()) co_return json_error_response({404, "未找到应用图标"});
  Response r;
  r.set_header("content-type", "image/png");
  r.set_header("cache-control", "public, max-age=3600");
  r.body = std::move(*rendered->value());
  co_return r;
}

Response handle_icons_app(AppState& app, Request&) { return json_response(json::write(build_icons_message(app))); }

Response handle_icons_app_file(AppState& app, Request& request) {
  const auto param = request.params.find("file");
  const std::string file = param == request.params.end() ? std::string() : param->second;
  if (!file.ends_with(".png")) return json_error_response({415, "仅支持 .png 预览"});
  // Cuts the four characters of the checked suffix: "a1.png" has 6, so the first 2 remain as the
  // key "a1".
  const std::string slot = file.substr(0, file.size() - 4);
  std::optional<std::string> png;
  {
    // The bytes are copied under the lock, so the cache can change while the reply is built.
    std::lock_guard lock(app.app_icon_cache.mu);
    auto it = app.app_icon_cache.value.icons.find(slot);
    if (it != app.app_icon_cache.value.icons.end()) png = it->second.png;
  }
  if (!png) return json_error_response({404, "图标不存在"});
  Response r;
  r.set_header("content-type", "image/png");
  r.body = std::move(*png);
  return r;
}

}  // namespace bv
