#include "net/form_query.hpp"

#include "runtime/text.hpp"

namespace bv {

Result<std::optional<std::string>> form_query_value(std::string_view query, std::string_view key) {
  auto decode = [](std::string_view s) { return to_valid_utf8(percent_decode(s, true)); };
  std::optional<std::string> found;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) != key) continue;
    if (found) return Error("duplicate field `" + std::string(key) + "`");
    found = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return found;
}

}  // namespace bv
