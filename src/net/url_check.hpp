// The address check applied before every outbound fetch and every redirect.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bv {

enum class UrlScheme { Http, Https };

struct HttpUrlHost {
  UrlScheme scheme;
  // A slice of the checked text; a bracketed host keeps its brackets, never a port.
  std::string_view host;
};

// Pure text check: no allocation, no name resolution. Nothing when invalid.
std::optional<HttpUrlHost> parse_http_url_host(std::string_view url);

// HTTPS to any host; plain HTTP only to exactly 127.0.0.1 or localhost (any case).
bool url_is_allowed(std::string_view url);

enum class RedirectAction { Follow, Stop };

// `visited` holds the request's own address first, then every address already
// followed. With more than `max_redirects` entries the client stops; otherwise it
// follows only an allowed address. Stop is not an error: the 3xx goes back.
RedirectAction redirect_policy(int max_redirects, std::span<const std::string> visited, std::string_view next);

// Same scheme, host and port (default ports filled in, case ignored).
bool same_origin(std::string_view a, std::string_view b);

}  // namespace bv
