#include "server/router/router.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "runtime/text.hpp"
#include "server/http/api_error.hpp"
#include "server/http/panel_files.hpp"
#include "server/http/route_match.hpp"
#include "server/routes/routes_core.hpp"
#include "server/sessions/glasses_session.hpp"

namespace bv {

namespace {

std::string allow_value(const Route& route) {
  std::string out;
  for (const RouteMethod& m : route.methods) {
    if (!out.empty()) out += ',';
    out += m.method;
    if (m.method == "GET") out += ",HEAD";
  }
  return out;
}

const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

// The cross-origin headers that let pages of `origin` read an answer, by
// whether it is a preflight and whether it is for the API.
HeaderList cross_origin_list(const std::string& origin, bool preflight, bool api) {
  HeaderList h = {{"vary", kVary}, {"access-control-allow-origin", origin}};
  if (preflight) {
    h.emplace_back("access-control-allow-methods", "*");
    h.emplace_back("access-control-allow-headers", "*");
  } else {
    h.emplace_back("access-control-expose-headers", "*");
  }
  if (api) h.emplace_back("access-control-allow-private-network", "true");
  return h;
}

// Native glasses, curl and readers on the network send no origin and get
// what they always got.
const HeaderList kNoOrigin[2][2] = {
    {cross_origin_list("*", false, false), cross_origin_list("*", false, true)},
    {cross_origin_list("*", true, false), cross_origin_list("*", true, true)},
};
// A page of another site may not read the answer, nor pass a preflight.
const HeaderList kForeignOrigin[2] = {
    {{"vary", kVary}, {"access-control-expose-headers", "*"}},
    {{"vary", kVary}},
};

// What lets a page read an answer or reach this server from a web page.
constexpr std::string_view kGrants[] = {"access-control-allow-origin", "access-control-allow-methods",
                                        "access-control-allow-headers", "access-control-allow-private-network"};

bool names_cross_origin_header(const HeaderList& headers) {
  for (const auto& h : headers) {
    if (equal_ignoring_ascii_case(h.first, "vary") ||
        equal_ignoring_ascii_case(h.first, "access-control-expose-headers"))
      return true;
    for (std::string_view g : kGrants)
      if (equal_ignoring_ascii_case(h.first, g)) return true;
  }
  return false;
}

// Nothing, or ":" and a port: 1-5 digits naming 1 to 65535 (nothing
// listens on port 0).
bool is_port_suffix(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != ':') return false;
  s.remove_prefix(1);
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), is_ascii_digit)) return false;
  const unsigned long port = std::stoul(std::string(s));
  return port >= 1 && port <= 65535;
}

// Dot-separated labels of letters, digits and hyphens (the trailing dot
// already taken off).
bool is_dns_name(std::string_view name) {
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_ascii_alnum(c) || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return label > 0;
}

}  // namespace

bool is_api_path(std::string_view path) { return path.size() >= 5 && path.substr(0, 5) == "/api/"; }

bool is_write_method(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

Router::Router(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking, std::vector<Route> routes)
    : app_(std::move(app)),
      blocking_(std::move(blocking)),
      sessions_(session_services(app_, blocking_)),
      routes_(std::move(routes)) {
  for (const Route& r : routes_) segments_.push_back(split_route_pattern(r.pattern));
  const std::string port = std::to_string(app_->config.port);
  panel_origins_[0] = "http://127.0.0.1:" + port;
  panel_origins_[1] = "http://localhost:" + port;
  for (int which = 0; which < 2; ++which)
    for (int preflight = 0; preflight < 2; ++preflight)
      for (int api = 0; api < 2; ++api)
        panel_cross_origin_[which][preflight][api] = cross_origin_list(panel_origins_[which], preflight, api);
}

Router::Match Router::match(const Request& r) const {
  // The note on_head leaves: 1 for no route, 2 + the index of the route.
  constexpr std::size_t kNoRoute = 1;
  Match m;
  if (r.head_note == kNoRoute) return m;
  std::optional<PathMatch> found = r.head_note > kNoRoute ? match_route_path(segments_, r.path(), r.head_note - 2)
                                                          : match_route_path(segments_, r.path());
  r.head_note = found ? found->route + 2 : kNoRoute;
  if (!found) return m;
  m.route = &routes_[found->route];
  m.params = std::move(found->params);
  m.bad_param = found->bad_param;
  const std::string_view method = r.method == "HEAD" ? std::string_view("GET") : std::string_view(r.method);
  for (const RouteMethod& rm : m.route->methods)
    if (rm.method == method) m.method = &rm;
  return m;
}

std::optional<Response> Router::guard(const Request& r) const {
  if (!is_write_method(r.method) || !is_api_path(r.path())) return std::nullopt;
  // Writes from pages of other origins are refused. The focus route stays
  // open to local pages.
  const bool pass = r.path() == "/api/app/focus" ? is_local_peer(r.peer) && header_count(r.headers, "origin") <= 1
                                                 : is_panel_peer(r, app_->config.port);
  if (pass) return std::nullopt;
  return json_error_response({403, kPanelOnlyMessage});
}

bool is_own_host(std::string_view host, std::string_view machine_name) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || !is_port_suffix(host.substr(close + 1))) return false;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), &v6) == 1;
  }
  const std::size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !is_port_suffix(host.substr(colon))) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(name).c_str(), &v4) == 1) return true;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!machine_name.empty() && machine_name.back() == '.') machine_name.remove_suffix(1);
  if (!is_dns_name(name)) return false;
  if (equal_ignoring_ascii_case(name, "localhost") || equal_ignoring_ascii_case(name, machine_name)) return true;
  constexpr std::string_view kLocal = ".local";
  return name.size() > kLocal.size() && equal_ignoring_ascii_case(name.substr(name.size() - kLocal.size()), kLocal);
}

const HeaderList& Router::cross_origin_headers(const Request& r, bool preflight, bool api) const {
  const std::size_t origins = header_count(r.headers, "origin");
  if (origins == 0) return kNoOrigin[preflight][api];
  if (origins == 1) {
    const std::string_view origin = r.header("origin");
    for (int which = 0; which < 2; ++which)
      if (origin == panel_origins_[which]) return panel_cross_origin_[which][preflight][api];
  }
  return kForeignOrigin[preflight];
}

Response Router::finish(const Request& r, Response response) const {
  const bool preflight = r.method == "OPTIONS";
  const HeaderList& cross = cross_origin_headers(r, preflight, is_api_path(r.path()));
  // The usual answer names none of these headers: the shared list goes
  // after its own, as set_header below would have put them.
  if (!response.shared_headers && !names_cross_origin_header(response.headers)) {
    response.shared_headers = &cross;
    return response;
  }
  if (response.shared_headers) {
    response.headers.insert(response.headers.end(), response.shared_headers->begin(), response.shared_headers->end());
    response.shared_headers = nullptr;
  }
  if (!has_header(cross, "access-control-allow-origin"))
    std::erase_if(response.headers, [](const auto& h) {
      return std::any_of(std::begin(kGrants), std::end(kGrants),
                         [&](std::string_view g) { return equal_ignoring_ascii_case(h.first, g); });
    });
  for (const auto& [name, value] : cross) {
    if (name == "vary") {
      std::string vary = value;
      if (std::string_view old = response.header("vary"); !old.empty()) vary = std::string(old) + ", " + vary;
      response.set_header("vary", vary);
    } else {
      response.set_header(name, value);
    }
  }
  return response;
}

std::optional<Response> Router::on_head(const Request& head) {
  // A page on a name that its owner points at this machine is same-origin to
  // the browser, which would let it read every answer: only names this
  // machine goes by are served. HTTP/1.0 may come without a Host.
  if (has_header(head.headers, "host") && !is_own_host(head.header("host"), app_->config.host_name))
    return finish(head, json_error_response({403, kPanelOnlyMessage}));
  if (head.method == "OPTIONS") return finish(head, Response{});
  if (auto refused = guard(head)) return finish(head, std::move(*refused));
  Match m = match(head);
  if (m.route && !m.method) {
    Response r;
    r.status = 405;
    r.set_header("allow", allow_value(*m.route));
    return finish(head, std::move(r));
  }
  return std::nullopt;
}

std::optional<UpgradeAnswer> Router::on_upgrade(const Request& head) {
  std::optional<UpgradeAnswer> out;
  if (head.path() == "/ws/glasses") out = ws_glasses_handler(sessions_, head);
  else if (head.path() == "/ws/ui") out = ws_ui_handler(sessions_, head);
  if (out && out->refusal) out->refusal = finish(head, std::move(*out->refusal));
  return out;
}

boost::asio::awaitable<Response> Router::on_request(Request request) {
  Match m = match(request);
  if (m.bad_param) co_return finish(request, text_response(400, "Invalid URL: path parameter is not valid UTF-8"));
  Response response;
  if (!m.route) {
    const std::filesystem::path root = app_->updates->panel_root->read();
    // Files already in memory are answered here; anything that would wait
    // for the disk goes to the blocking pool.
    if (auto now = serve_panel_file_now(root, request)) {
      response = std::move(*now);
    } else {
      auto job = [&] { return serve_panel_file(root, request, [&] { return handle_health(*app_, request); }); };
      response = co_await blocking_->run(std::move(job));
    }
  } else {
    request.params = std::move(m.params);
    const RouteMethod& rm = *m.method;
    auto job = [&] { return rm.handler(*app_, request); };
    switch (rm.thread) {
      case RouteThread::Loop:
        response = job();
        break;
      case RouteThread::Blocking:
        response = co_await blocking_->run(std::move(job));
        break;
      case RouteThread::Fetch:
        if (std::optional<Response> quick = rm.quick ? rm.quick(*app_, request) : std::nullopt)
          response = std::move(*quick);
        else
          response = co_await app_->fetches->run(std::move(job));
        break;
      case RouteThread::Awaitable:
        response = co_await rm.async_handler(*app_, *blocking_, request);
        break;
    }
  }
  co_return finish(request, std::move(response));
}

Response Router::on_body_error(const Request& head, bool too_long, std::string reason) {
  return finish(head, text_response(too_long ? 413 : 400, "Failed to buffer the request body: " + reason));
}

}  // namespace bv
