/*
 * Scans the query pair by pair, and goes on after a match because a second pair with the same
 * decoded key must become an error.
 */
#include "net/form_query.hpp"

#include "runtime/text.hpp"

namespace bv {

Result<std::optional<std::string>> form_query_value(std::string_view query, std::string_view key, BadUtf8 bad) {
  auto decode = [](std::string_view s) { return to_valid_utf8(percent_decode(s, true)); };
  std::optional<std::string> found;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // npos + 1 would wrap to 0 and scan the same query forever, hence the separate case.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Without "=", the whole pair is the key: "a" gives an empty value, just as "a=" does.
    const std::size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) != key) continue;
    if (found) return Error("duplicate field `" + std::string(key) + "`");
    if (eq == std::string_view::npos) {
      found = std::string();
    } else if (bad == BadUtf8::Replace) {
      found = decode(pair.substr(eq + 1));
    } else {
      found = percent_decode(pair.substr(eq + 1), true);
      if (!is_valid_utf8(*found)) return Error("invalid UTF-8 in `" + std::string(key) + "`");
    }
  }
  return found;
}

}  // namespace bv
