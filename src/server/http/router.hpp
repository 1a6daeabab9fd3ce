// The one router of the local server: the route table, method dispatch with
// 405 answers, the panel-file fallback, and the three layers every request
// passes (private-network marker, cross-origin layer, write guard).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "net/http_server.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/state/app_state.hpp"
#include "server/sessions/glasses_session.hpp"
#include "net/http_types.hpp"

namespace bv {

using RouteHandler = std::function<Response(AppState&, Request&)>;

struct RouteMethod {
  std::string method;
  RouteHandler handler;
};

struct Route {
  std::string pattern;  // "/api/todos/{id}"
  std::vector<RouteMethod> methods;
};

// Every route of the HTTP API in registration order.
std::vector<Route> route_table();

// 501 "功能尚未实现" for the routes whose subsystem is not built yet.
Response not_built(AppState&, Request&);

// A path under "/api/" (raw bytes, case-sensitive).
bool is_api_path(std::string_view path);
bool is_write_method(std::string_view method);
// 127.0.0.0/8 or exactly ::1.
bool is_local_peer(const std::optional<PeerAddress>& peer);
// The panel's own origin: http://127.0.0.1:{port} or http://localhost:{port}.
bool is_panel_origin(std::string_view origin, std::uint16_t port);

class Router final : public HttpHandler {
 public:
  Router(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking, std::vector<Route> routes);

  std::optional<Response> on_head(const Request& head) override;
  std::optional<UpgradeAnswer> on_upgrade(const Request& head) override;
  boost::asio::awaitable<Response> on_request(Request request) override;
  Response on_body_error(const Request& head, bool too_long, std::string reason) override;

 private:
  struct Match {
    const Route* route = nullptr;
    const RouteMethod* method = nullptr;
    std::map<std::string, std::string> params;
    bool bad_param = false;
  };
  Match match(const Request& r) const;
  // The layers on the way out: cross-origin headers, private-network marker.
  Response finish(const Request& r, Response response) const;
  std::optional<Response> guard(const Request& r) const;

  std::shared_ptr<AppState> app_;
  std::shared_ptr<BlockingPool> blocking_;
  SessionServices sessions_;
  std::vector<Route> routes_;
  std::vector<std::vector<std::string>> segments_;
};

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking);

// Reads a JSON body as codec C; the plain-text refusal (415, 400, 422) when it
// does not fit.
bool is_json_content_type(std::string_view content_type);
std::optional<Response> body_refusal(const std::optional<json::InputError>& e);

// `now_ms` is the time record defaults are taken at.
template <class C>
std::optional<Response> read_json_body(const Request& r, typename C::type& out, std::int64_t now_ms) {
  if (!is_json_content_type(r.header("content-type")))
    return text_response(415, "Expected request with `Content-Type: application/json`");
  return body_refusal(json::read_text<C>(r.body, json::DupKeys::Keep, out, now_ms));
}

}  // namespace bv
