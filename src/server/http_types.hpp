// Plain request and response values: route handlers see these, never Beast.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv {

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  // First value of a header, compared case-insensitively; empty when absent.
  std::string_view header(std::string_view name) const;
};

// 200 with `content-type: application/json` and the body as given.
Response json_response(std::string body, int status = 200);

}  // namespace bv
