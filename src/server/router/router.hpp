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

#include "net/http_server.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/http/route.hpp"
#include "server/sessions/session_services.hpp"
#include "server/state/app_state.hpp"

namespace bv {

// A path under "/api/" (raw bytes, case-sensitive).
bool is_api_path(std::string_view path);
bool is_write_method(std::string_view method);
// A Host value (port suffix allowed) that names this machine the way its own
// users do: an IP literal (v6 in brackets), localhost, `machine_name`, or a
// name under .local. Letter case and a trailing dot of a name do not matter;
// a name is labels of letters, digits and hyphens, a port at most 65535.
bool is_own_host(std::string_view host, std::string_view machine_name);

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
  // The cross-origin headers for the request's origin, by whether it is a
  // preflight and whether it is for the API.
  const HeaderList& cross_origin_headers(const Request& r, bool preflight, bool api) const;

  std::shared_ptr<AppState> app_;
  std::shared_ptr<BlockingPool> blocking_;
  SessionServices sessions_;
  std::vector<Route> routes_;
  std::vector<std::vector<std::string>> segments_;
  // For the panel's two origins (127.0.0.1 first): the cross-origin lists,
  // echoing the origin. They live as long as the router, which outlives
  // every response it made.
  std::string panel_origins_[2];
  HeaderList panel_cross_origin_[2][2][2];
};

// Every route of the HTTP API in registration order.
std::vector<Route> route_table();

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking);

}  // namespace bv
