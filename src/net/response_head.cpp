#include "net/response_head.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string_view>
#include <utility>

#include "net/http_date.hpp"
#include "net/http_token.hpp"

namespace bv::detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

bool is_valid_header(const std::pair<std::string, std::string>& h) {
  const auto& [name, value] = h;
  if (!is_token(name)) return false;
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_decimal(std::string_view s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every header of a response: its own, then the shared ones.
template <class F>
void for_each_header(const Response& r, F&& f) {
  for (const auto& h : r.headers) f(h);
  if (r.shared_headers)
    for (const auto& h : *r.shared_headers) f(h);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += trim_ows(value);
  out += "\r\n";
}

// The framing is the server's: it never chunks and counts the body itself.
bool is_framing(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding");
}

// The head as Beast's serializer writes it, without building its field
// container: fields of one name stay together where the first of them
// stands, values trimmed; the length and connection fields Beast sets go
// last. A response that names a connection field of its own is left to
// Beast, whose token handling it needs.
bool write_head_directly(std::string& out, const Response& r, unsigned version, std::string_view length,
                         bool keep_alive) {
  boost::container::small_vector<const std::pair<std::string, std::string>*, 24> fields;
  bool own_connection = false;
  for_each_header(r, [&](const auto& h) {
    if (beast::iequals(h.first, "connection")) own_connection = true;
    if (!is_framing(h.first)) fields.push_back(&h);
  });
  if (own_connection) return false;
  const auto code = static_cast<unsigned>(r.status);
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + (code / 10) % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.reserve(256);
  out.append(line, sizeof line);
  out += http::obsolete_reason(static_cast<http::status>(code));
  out += "\r\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i]->first;
    bool later = false;
    for (std::size_t j = 0; j < i && !later; ++j) later = beast::iequals(fields[j]->first, name);
    if (later) continue;  // went out with the first of its name
    append_field(out, name, fields[i]->second);
    for (std::size_t j = i + 1; j < fields.size(); ++j)
      if (beast::iequals(fields[j]->first, name)) append_field(out, fields[j]->first, fields[j]->second);
  }
  if (!length.empty()) append_field(out, "Content-Length", length);
  if (version >= 11 && !keep_alive) append_field(out, "Connection", "close");
  if (version < 11 && keep_alive) append_field(out, "Connection", "keep-alive");
  out += "\r\n";
  return true;
}

std::string head_through_beast(const Response& r, unsigned version, std::string_view length, bool keep_alive) {
  http::response<http::empty_body> h;
  h.version(version);
  h.result(static_cast<unsigned>(r.status));
  for_each_header(r, [&](const auto& f) {
    if (!is_framing(f.first)) h.insert(f.first, f.second);
  });
  if (!length.empty()) h.set(http::field::content_length, length);
  h.keep_alive(keep_alive);
  std::ostringstream os;
  os << h.base();
  return std::move(os).str();
}

}  // namespace

bool is_valid_response(const Response& r) {
  if (r.status < 200 || r.status > 999) return false;
  if (!std::all_of(r.headers.begin(), r.headers.end(), is_valid_header)) return false;
  return !r.shared_headers || std::all_of(r.shared_headers->begin(), r.shared_headers->end(), is_valid_header);
}

bool asks_close(const Response& r) {
  for (const auto& [name, value] : r.headers)
    if (beast::iequals(name, "connection") && http::token_list{value}.exists("close")) return true;
  return false;
}

Response bare(int status) {
  Response r;
  r.status = status;
  return r;
}

Outgoing frame_response(Response r, unsigned version, bool head_request, bool keep_alive) {
  Outgoing out;
  std::string_view app_length;
  for_each_header(r, [&](const auto& h) {
    if (app_length.empty() && beast::iequals(h.first, "content-length")) app_length = h.second;
  });
  const bool bodiless = r.status == 204 || r.status == 304 || head_request;
  char digits[24];
  std::string_view length;
  if (r.status == 204) {
    // Neither a length nor a body is allowed.
  } else if ((r.status == 304 || (head_request && r.body.empty() && r.shared_body.empty())) && is_decimal(app_length)) {
    // The size of the representation the application chose not to produce.
    length = app_length;
  } else if (r.status != 304) {
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body_size(r));
    (void)ec;
    length = std::string_view(digits, static_cast<std::size_t>(end - digits));
  }
  if (!write_head_directly(out.head, r, version, length, keep_alive))
    out.head = head_through_beast(r, version, length, keep_alive);
  if (!bodiless) {
    out.body = std::move(r.body);
    // More parts than one write takes are joined here; answers have few.
    if (r.shared_body.size() > kSharedPartsPerWrite) {
      for (const SharedBytes& b : r.shared_body) out.body.append(b.bytes);
    } else {
      out.shared = std::move(r.shared_body);
    }
    out.file = std::move(r.file);
  }
  return out;
}

}  // namespace bv::detail
