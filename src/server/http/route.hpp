// What a route handler sees: plain request and response values, the JSON
// body reader, the error reply and the route table's types. Handlers include
// this, never the HTTP server, Beast or session headers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/input.hpp"
#include "net/http_types.hpp"
#include "server/http/api_error.hpp"

// Declared only: the router and the async handlers include Asio themselves.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace bv {

struct AppState;
class BlockingPool;

using RouteHandler = std::function<Response(AppState&, Request&)>;
// A handler that waits (for the blocking pool, a permit, a dialog) without
// holding a network thread.
using AsyncRouteHandler =
    std::function<boost::asio::awaitable<Response, boost::asio::any_io_executor>(AppState&, BlockingPool&, Request&)>;

using QuickHandler = std::function<std::optional<Response>(AppState&, Request&)>;

struct RouteMethod {
  std::string method;
  RouteHandler handler;
  // Runs on the blocking pool although it is a read (it may read files).
  bool blocking = false;
  AsyncRouteHandler async_handler = {};  // used instead of `handler` when set
  // For handlers that may wait on an outside service: they run on the
  // outbound-fetch pool, never on a network thread. `quick`, when set, is
  // asked first on the network thread and answers when it needs no fetch
  // (a cached widget payload).
  bool fetches = false;
  QuickHandler quick = {};
};

struct Route {
  std::string pattern;  // "/api/todos/{id}"
  std::vector<RouteMethod> methods;
};

// 501 "功能尚未实现" for the routes whose subsystem is not built yet.
Response not_built(AppState&, Request&);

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
