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

// Where a route's handler runs. Every route names one; none is inferred from
// its method.
enum class RouteThread : std::uint8_t {
  Loop,       // the network loop: answers from memory, never a file, a fetch or a child
  Blocking,   // the blocking pool: reads or writes files
  Fetch,      // the outbound-fetch pool: waits on an outside service
  Awaitable,  // a coroutine on the loop that awaits what it waits on (a pool, a child, a dialog)
};

struct RouteMethod {
  // A plain handler on `thread` (not Awaitable). `quick`, for Fetch only, is
  // asked first on the network loop and answers when it needs no fetch (a
  // cached widget payload).
  RouteMethod(std::string method, RouteThread thread, RouteHandler handler, QuickHandler quick = {});
  // An awaitable handler: RouteThread::Awaitable.
  RouteMethod(std::string method, AsyncRouteHandler handler);

  std::string method;
  RouteThread thread;
  RouteHandler handler;
  AsyncRouteHandler async_handler;
  QuickHandler quick;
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
