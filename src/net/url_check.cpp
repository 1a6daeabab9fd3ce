/*
 * Decides which addresses may be fetched and which redirects followed. The parser scans the whole
 * text as UTF-8, then cuts out scheme, host and port by hand; the allow rule judges its result,
 * and the redirect rule adds a count limit on top. The origin comparison stands apart: it parses
 * with Boost.URL and does not apply the allow rule. No state is kept between calls.
 */
#include "net/url_check.hpp"

#include <boost/url/parse.hpp>

#include <cstdint>

#include "runtime/text.hpp"

namespace bv {
namespace {

constexpr std::size_t kMaxUrlBytes = 2048;

// Decodes one code point starting at `i`; false on malformed UTF-8 (overlong,
// surrogate, out of range or truncated), which makes the address invalid.
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  // The caller guarantees `i < s.size()`. On failure `i` stays where it was. The bytes E2 82 AC
  // give 0x02, then 0x82, then 0x20AC, and `i` moves by 3.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len;
  std::uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (s.size() - i < len) return false;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must
  // reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_host_byte(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

}  // namespace

// The returned host points into `url`, so the text must outlive the result. The scheme is matched
// in lower case only.
std::optional<HttpUrlHost> parse_http_url_host(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return std::nullopt;

  // Covers path and query too, so a space or line break anywhere rejects the address. Other
  // non-ASCII characters pass here but not in an unbracketed host.
  for (std::size_t i = 0; i < url.size();) {
    std::uint32_t cp;
    if (!next_code_point(url, i, cp)) return std::nullopt;
    if (is_control(cp) || is_white_space(cp)) return std::nullopt;
  }

  UrlScheme scheme;
  std::string_view rest;
  if (url.starts_with("https://")) {
    scheme = UrlScheme::Https;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    scheme = UrlScheme::Http;
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }

  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:8080" splits into host "[::1]" and port ":8080"; colons inside the brackets are not
    // taken for the port's.
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }

  // `port` still has its colon, so "a.com" passes with none while "a.com:" is rejected for lacking
  // digits.
  if (!port.empty()) {
    std::string_view digits = port.substr(1);
    if (port.front() != ':' || digits.empty() || digits.size() > 5) return std::nullopt;
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
  }

  if (host.empty()) return std::nullopt;
  if (host.front() != '[') {
    for (char c : host)
      if (!is_host_byte(c)) return std::nullopt;
  }
  return HttpUrlHost{scheme, host};
}

bool url_is_allowed(std::string_view url) {
  auto parsed = parse_http_url_host(url);
  if (!parsed) return false;
  if (parsed->scheme == UrlScheme::Https) return true;
  return parsed->host == "127.0.0.1" || equal_ignoring_ascii_case(parsed->host, "localhost");
}

bool same_origin(std::string_view a, std::string_view b) {
  auto ua = boost::urls::parse_uri(a), ub = boost::urls::parse_uri(b);
  if (!ua || !ub || !ua->has_authority() || !ub->has_authority()) return false;
  // Brings ports to one spelling: "0443" becomes "443", "0" stays, and a missing or empty port
  // takes the scheme's default. Other schemes without a port yield empty text.
  auto port = [](const boost::urls::url_view& u) {
    std::string_view p = u.port();
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    if (!p.empty()) return p;
    if (equal_ignoring_ascii_case(u.scheme(), "https")) return std::string_view("443");
    if (equal_ignoring_ascii_case(u.scheme(), "http")) return std::string_view("80");
    return std::string_view();
  };
  return equal_ignoring_ascii_case(ua->scheme(), ub->scheme()) &&
         equal_ignoring_ascii_case(ua->encoded_host(), ub->encoded_host()) && port(*ua) == port(*ub);
}

RedirectAction redirect_policy(int max_redirects, std::span<const std::string> visited, std::string_view next) {
  // With `max_redirects` 2, one or two visited entries let the next hop through and three stop it,
  // so two redirects are followed. The negative test comes first because the cast would turn -1
  // into a huge limit.
  if (max_redirects < 0 || visited.size() > static_cast<std::size_t>(max_redirects)) return RedirectAction::Stop;
  return url_is_allowed(next) ? RedirectAction::Follow : RedirectAction::Stop;
}

}  // namespace bv
