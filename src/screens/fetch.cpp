/*
 * Fetches the JSON value behind one declared http source and turns every way it can fail into an
 * error text. fetch_custom_source checks the URL, sends the request that source_request builds,
 * then judges the answer by transport error, content type, status and syntax, in that order.
 * is_json_content_type is applied twice: once while the answer arrives, to decide whether the body
 * is worth reading, and once afterwards, to refuse the answer. No state is kept between calls.
 */
#include "screens/fetch.hpp"

#include "net/url_check.hpp"
#include "runtime/text.hpp"

namespace bv::screens {

namespace {

// HTTP header names ignore case, so a package that writes "AUTHORIZATION" is caught as well.
bool is_authorization(std::string_view name) { return equal_ignoring_ascii_case(name, "authorization"); }

// Space and tab are enough here, because the caller has already refused values holding other
// control characters.
bool is_http_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Takes the value through three steps: character check, cut at ';', then a lower-case comparison.
// "Application/JSON; charset=utf-8" is cut to "Application/JSON" and accepted, and
// "application/problem+json" passes by its suffix. "text/json" and "application/jsonp" are
// refused, since they neither equal the full name nor end in "+json".
bool is_json_content_type(std::optional<std::string_view> content_type) {
  // An answer without the header counts as not JSON; the type is not guessed from the body.
  if (!content_type) return false;
  // The check runs over the whole value, parameters included, so a stray byte after the ';' also
  // makes the answer count as not JSON.
  for (char c : *content_type) {
    // Plain char may be signed, which would make bytes from 0x80 up negative; the cast gives the
    // range test their real value.
    auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  // Without a ';' find returns npos, and substr then takes the whole value.
  std::string_view media = content_type->substr(0, content_type->find(';'));
  while (!media.empty() && is_http_space(media.front())) media.remove_prefix(1);
  while (!media.empty() && is_http_space(media.back())) media.remove_suffix(1);
  const std::string m = lower_ascii(media);
  return m == "application/json" || m.ends_with("+json");
}

// Builds the request without sending it. Declared headers keep their order, and Authorization,
// when there is a secret, comes last.
HttpRequest source_request(const DataSourceDecl& source, const std::optional<std::string>& secret) {
  HttpRequest req;
  req.method = "GET";
  req.url = source.url;
  // A declared Authorization is left out even when no secret is stored, so the package text cannot
  // supply credentials by itself. Other headers are appended one by one, so a repeated name is not
  // merged.
  for (const auto& [name, value] : source.headers)
    if (!is_authorization(name)) req.headers.emplace_back(name, value);
  // The stored text is the complete header value; no scheme such as "Bearer" is put before it, so
  // it has to be part of the secret if the server expects one.
  if (secret) req.headers.emplace_back("Authorization", *secret);
  req.body_limit = kSourceBodyLimit;
  // A failure is reported by its status number alone, so its body would have no use.
  req.skip_failure_body = true;
  // A success that is not JSON is refused as such, whatever its size.
  req.read_body_if = [](int status, const HttpHeaders& headers) {
    // Statuses outside 200 to 299 return true here and are left to the setting above. The lambda
    // captures nothing, so it stays valid after this function has returned and the request has
    // been moved.
    return status < 200 || status > 299 || is_json_content_type(header_value(headers, "Content-Type"));
  };
  return req;
}

// Blocks until the client is done. The order of the checks decides which message the user sees: a
// 404 with an HTML page gives "HTTP 404", while a 200 with an HTML page gives the content type
// message.
Result<json::Json> fetch_custom_source(const HttpClient& client, const DataSourceDecl& source,
                                       const std::optional<std::string>& secret) {
  // This comes before the request is built, so a refused URL causes no network traffic from here.
  if (!url_is_allowed(source.url)) return Error("地址不被允许");
  auto response = client.send(source_request(source, secret));
  if (!response) {
    const FetchError& e = response.error();
    // The client's own over-limit stop is a body error without a cause.
    if (e.kind == FetchErrorKind::Body && !e.cause)
      return Error("响应超过 " + std::to_string(kSourceBodyLimit / 1024) + " KB");
    // What remains are the client's other errors, including body errors that do carry a cause,
    // such as a read that broke off.
    return Error(describe_fetch_error(e));
  }
  const int status = response->status;
  const bool success = status >= 200 && status <= 299;
  // read_body_if only decides about reading the body, so the refusal itself has to happen here. It
  // also has to come before the parse, or a non-JSON success would be reported as invalid JSON.
  if (success && !is_json_content_type(response->header("Content-Type"))) return Error("响应不是 application/json");
  if (!success) return Error("HTTP " + std::to_string(status));
  json::ParseResult parsed = json::parse(response->body, json::DupKeys::Collapse);
  if (!parsed.ok()) return Error("响应不是有效的 JSON");
  // value is a member of parsed and not a local variable of its own, so without std::move the
  // whole tree would be copied.
  return std::move(parsed.value);
}

}  // namespace bv::screens
