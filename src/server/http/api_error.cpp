#include "server/http/api_error.hpp"

#include "json/write.hpp"

namespace bv {

Response json_error_response(const ApiError& error) {
  std::string body;
  body.reserve(128);
  json::TextOut out(body, json::Style::Compact);
  out.begin_object();
  out.key("ok");
  out.boolean(false);
  out.key("message");
  out.string(error.message);
  out.end_object();
  return json_response(std::move(body), error.status);
}

}  // namespace bv
