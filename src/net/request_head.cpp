#include "net/request_head.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <string>
#include <string_view>

#include "net/http_date.hpp"
#include "runtime/text.hpp"

namespace bv::detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// An absolute-form target ("http://authority/path?query", as proxies send
// it) names the site itself: a server must take it, and its authority
// counts instead of Host. Returns the authority and leaves `target` as the
// path and query; none for any other form.
std::optional<std::string_view> take_absolute_form(std::string_view& target) {
  std::size_t scheme = 0;
  if (starts_with_ignoring_ascii_case(target, "http://")) scheme = 7;
  else if (starts_with_ignoring_ascii_case(target, "https://")) scheme = 8;
  else return std::nullopt;
  target.remove_prefix(scheme);
  const std::size_t end = std::min(target.find_first_of("/?"), target.size());
  const std::string_view authority = target.substr(0, end);
  target.remove_prefix(end);
  return authority;
}

// The request's codings are exactly "chunked", over all its
// Transfer-Encoding fields.
bool is_chunked_alone(const http::request_header<>& h) {
  std::size_t codings = 0;
  bool chunked = false;
  for (auto [it, end] = h.equal_range(http::field::transfer_encoding); it != end; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trim_ows(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

std::optional<HeadRefusal> head_refusal(const http::request_header<>& h) {
  const std::size_t hosts = h.count(http::field::host);
  if ((h.version() >= 11 && hosts == 0) || hosts > 1) return HeadRefusal{400, false};
  const bool coded = h.find(http::field::transfer_encoding) != h.end();
  if (coded && h.version() < 11) return HeadRefusal{400, true};
  if (coded && !is_chunked_alone(h)) return HeadRefusal{501, true};
  return std::nullopt;
}

Request make_request(const http::request_header<>& h, std::optional<PeerAddress> peer) {
  Request req;
  req.method = std::string(h.method_string());
  std::string_view target = h.target();
  const std::optional<std::string_view> authority = take_absolute_form(target);
  // An empty path is the root, as in origin form.
  if (authority && (target.empty() || target.front() == '?')) req.target = "/";
  req.target += target;
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (authority) {
    // The Host check then judges the name the target gave, whatever Host says
    // (there is at most one: two were refused).
    auto host = std::find_if(req.headers.begin(), req.headers.end(),
                             [](const auto& f) { return equal_ignoring_ascii_case(f.first, "host"); });
    if (host != req.headers.end()) host->second = std::string(*authority);
    else req.headers.emplace_back("Host", std::string(*authority));
  }
  req.peer = std::move(peer);
  return req;
}

void read_minor_version_as_11(std::span<char> bytes) {
  const std::string_view all(bytes.data(), bytes.size());
  const std::string_view line = all.substr(0, all.find('\n'));
  constexpr std::string_view kVersion = " HTTP/1.";
  if (line.size() < kVersion.size() + 2 || line.back() != '\r') return;
  const std::size_t minor = line.size() - 2;
  if (line.substr(minor - kVersion.size(), kVersion.size()) == kVersion && line[minor] >= '2' && line[minor] <= '9')
    bytes[minor] = '1';
}

}  // namespace bv::detail
