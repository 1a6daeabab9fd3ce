#include "shell_api/deep_link.hpp"

#include "runtime/text.hpp"

namespace bv {

namespace {

bool route_byte(unsigned char c) {
  return is_ascii_alnum(static_cast<char>(c)) || c == '#' || c == '&' || c == '-' || c == '/' || c == '=' || c == '?' || c == '_';
}

bool name_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool all_name_bytes(std::string_view s) {
  for (char c : s)
    if (!name_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

// Page names (`route`, or the host of a page link): 1 to 40 of [-0-9a-z].
bool is_page_name(std::string_view s) { return !s.empty() && s.size() <= 40 && all_name_bytes(s); }

// The scheme of `url` in lower case, or "" when it has none; `rest` is what
// follows the colon.
std::string scheme_of(std::string_view url, std::string_view& rest) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(url[0])) return {};
  for (char c : url.substr(0, colon))
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return {};
  rest = url.substr(colon + 1);
  return lower_ascii(url.substr(0, colon));
}

// The host of an authority ("user@host:port"); none when the port is not a
// number. IPv6 literals keep their brackets.
std::optional<std::string_view> host_of_authority(std::string_view authority) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t port_colon = std::string_view::npos;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_colon = close + 1;
    }
  } else {
    port_colon = authority.rfind(':');
  }
  if (port_colon != std::string_view::npos) {
    const std::string_view port = authority.substr(port_colon + 1);
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (!is_ascii_digit(c)) return std::nullopt;
    if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
    authority = authority.substr(0, port_colon);
  }
  return authority;
}

// Tabs and line breaks are dropped anywhere in a link, as browsers do.
std::string without_tabs_and_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

bool is_dot(std::string_view seg) { return seg == "." || lower_ascii(seg) == "%2e"; }
bool is_dot_dot(std::string_view seg) {
  const std::string l = lower_ascii(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path with "." and ".." segments resolved, as a URL parser leaves it.
std::string normalize_path(std::string_view path) {
  if (path.empty()) return {};
  std::vector<std::string_view> out;
  std::size_t start = 1;  // the path starts with "/"
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    if (is_dot_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string joined;
  for (std::string_view seg : out) {
    joined += '/';
    joined += seg;
  }
  return joined;
}

struct LinkParts {
  std::string host;
  std::string path;  // without leading and trailing "/"
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

std::optional<LinkParts> split_link(std::string_view text) {
  const std::string link = without_tabs_and_newlines(trim_unicode_space(text));
  std::string_view rest;
  if (scheme_of(link, rest) != "brimvale" || rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  LinkParts parts;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.has_query = true;
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const std::size_t slash = rest.find('/');
  auto host = host_of_authority(rest.substr(0, slash));
  if (!host) return std::nullopt;
  parts.host = std::string(*host);
  std::string path = normalize_path(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  parts.path = std::string(trimmed);
  return parts;
}

struct LinkQuery {
  std::optional<std::string> hash, route, import, slug, kind;
  bool unlisted = false;
};

// Form-encoded pairs ("+" is a space); the last value of a key wins.
LinkQuery read_query(std::string_view query) {
  LinkQuery q;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto decode = [](std::string_view s) { return to_valid_utf8(percent_decode(s, true)); };
    const std::string key = decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    if (key == "hash") q.hash = std::move(value);
    else if (key == "route") q.route = std::move(value);
    else if (key == "import") q.import = std::move(value);
    else if (key == "slug") q.slug = std::move(value);
    else if (key == "kind") q.kind = std::move(value);
    else q.unlisted = true;
  }
  return q;
}

std::optional<std::string> open_link(const LinkParts& parts, const LinkQuery& q) {
  if (!parts.path.empty() || q.unlisted) return std::nullopt;
  if (q.hash) return is_valid_panel_route(*q.hash) ? q.hash : std::nullopt;
  if (q.route) {
    if (!is_page_name(*q.route)) return std::nullopt;
    if (q.import || q.slug) {
      if (*q.route != "store") return std::nullopt;
      return store_import_route(q.import ? *q.import : *q.slug, q.kind);
    }
    if (q.kind) return std::nullopt;
    return "#" + *q.route;
  }
  if (!parts.has_fragment) return std::nullopt;
  std::string route = "#" + parts.fragment;
  if (!is_valid_panel_route(route)) return std::nullopt;
  return route;
}

std::optional<std::string> store_link(const LinkParts& parts, const LinkQuery& q) {
  if (!parts.path.empty() || q.unlisted || q.route || q.hash) return std::nullopt;
  if (q.import || q.slug) return store_import_route(q.import ? *q.import : *q.slug, q.kind);
  if (q.kind) return std::nullopt;
  return std::string("#store");
}

std::optional<std::string> import_link(const LinkParts& parts, const LinkQuery& q) {
  if (q.unlisted) return std::nullopt;
  if ((q.slug || q.import) && !parts.path.empty()) return std::nullopt;
  const std::optional<std::string> name = q.slug               ? q.slug
                                          : q.import           ? q.import
                                          : parts.path.empty() ? std::nullopt
                                                               : std::optional<std::string>(parts.path);
  if (!name) return std::nullopt;
  return store_import_route(*name, q.kind);
}

// The host of a web address as a browser compares it: after "scheme:" and
// any slashes, up to the path, lower-cased and percent-decoded.
std::optional<std::string> web_host(std::string_view rest) {
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t end = rest.find_first_of("/\\?#");
  auto host = host_of_authority(rest.substr(0, end));
  if (!host) return std::nullopt;
  return lower_ascii(percent_decode(*host));
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

}  // namespace

bool is_package_slug(std::string_view s) { return s.size() >= 3 && s.size() <= 40 && all_name_bytes(s); }

bool is_valid_panel_route(std::string_view route) {
  if (route.empty() || route.size() > 128 || route[0] != '#') return false;
  for (char c : route)
    if (!route_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::string> store_import_route(std::string_view slug, const std::optional<std::string>& kind) {
  if (!is_package_slug(slug)) return std::nullopt;
  std::string route = "#store?import=" + std::string(slug);
  if (!kind || kind->empty()) return route;
  if (*kind != "screen" && *kind != "template") return std::nullopt;
  return route + "&kind=" + *kind;
}

std::optional<std::string> handle_deep_link(std::string_view link) {
  const std::optional<LinkParts> parts = split_link(link);
  if (!parts || parts->host.empty()) return std::nullopt;
  const LinkQuery q = read_query(parts->query);
  if (parts->host == "open") return open_link(*parts, q);
  if (parts->host == "store") return store_link(*parts, q);
  if (parts->host == "import") return import_link(*parts, q);
  if (!is_page_name(parts->host) || !parts->path.empty() || parts->has_query) return std::nullopt;
  return "#" + parts->host;
}

std::optional<std::string> first_deep_link_route(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (auto route = handle_deep_link(a)) return route;
  return std::nullopt;
}

bool is_external_web_url(std::string_view url) {
  std::string_view rest;
  const std::string scheme = scheme_of(trim_unicode_space(url), rest);
  if (scheme != "http" && scheme != "https") return false;
  const std::optional<std::string> host = web_host(rest);
  return !host || !is_loopback_host(*host);
}

bool is_loopback_page_url(std::string_view url) {
  std::string_view rest;
  if (scheme_of(url, rest).empty() || rest.substr(0, 2) != "//") return false;
  const std::optional<std::string> host = web_host(rest);
  return host && is_loopback_host(*host);
}

}  // namespace bv
