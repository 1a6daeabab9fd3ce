/*
 * Fills route table entries and builds the plain refusals around JSON bodies. The awaitable
 * constructor leaves `handler` and `quick` empty, so `thread` tells which callable to run. A
 * nullopt from body_refusal means the body was read.
 */
#include "server/http/route.hpp"

#include "runtime/text.hpp"

namespace bv {

RouteMethod::RouteMethod(std::string m, RouteThread t, RouteHandler h, QuickHandler q)
    : method(std::move(m)), thread(t), handler(std::move(h)), quick(std::move(q)) {}

RouteMethod::RouteMethod(std::string m, AsyncRouteHandler h)
    : method(std::move(m)), thread(RouteThread::Awaitable), async_handler(std::move(h)) {}

Response not_built(AppState&, Request&) { return json_error_response({501, "功能尚未实现"}); }

bool is_json_content_type(std::string_view ct) {
  // Parameters and the spaces before them are dropped: "Application/JSON ; charset=utf-8" compares
  // as "application/json". Without a ';' the whole value is taken.
  std::string t = lower_ascii(ct.substr(0, ct.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (t == "application/json") return true;
  // application/*+json (problem+json, ld+json, ...)
  return t.rfind("application/", 0) == 0 && t.size() > 5 && t.substr(t.size() - 5) == "+json";
}

std::optional<Response> body_refusal(const std::optional<json::InputError>& e) {
  if (!e) return std::nullopt;
  if (e->kind == json::InputError::Kind::Syntax)
    return text_response(400, "Failed to parse the request body as JSON: " + e->message);
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + e->message);
}

}  // namespace bv
