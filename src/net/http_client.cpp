/*
 * Sends a request through libcurl and follows redirects itself, one transfer per hop.
 * HttpClient::perform sets up a fresh Hop, libcurl's callbacks fill it while easy_perform blocks,
 * and the reason recorded in Hop::stop then decides between an answer, an error and another round.
 * One easy handle and one deadline serve the whole chain, while method, body and headers are
 * copies that a redirect may change. send and read_body_limited are the two ways in; they differ
 * in how they fill BodyRead and in how they report errors.
 */
#include "net/http_client.hpp"

#include "net/curl_api.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

#include "net/http_token.hpp"
#include "net/url_check.hpp"
#include "runtime/text.hpp"

namespace bv {

struct HttpClient::BodyRead {
  std::optional<std::uint64_t> limit;
  // A failure status is answered from its headers alone; its body is never read.
  bool skip_failure_body = false;
  // Tells a crossed limit from other failures, since both reach the caller as kind Body.
  bool exceeded = false;
};

namespace {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The pointer leads into `headers` and holds only until that vector changes.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equal_ignoring_ascii_case(k, name)) return &v;
  return nullptr;
}

void remove_header(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equal_ignoring_ascii_case(h.first, name); });
}

// Other 3xx codes, such as 304, count as final answers.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::uint64_t> declared_length(const HttpHeaders& headers) {
  // With a transfer or content coding the decoded length is not known in advance.
  if (find_header(headers, "Transfer-Encoding")) return std::nullopt;
  if (const auto* enc = find_header(headers, "Content-Encoding");
      enc && !equal_ignoring_ascii_case(trim(*enc), "identity"))
    return std::nullopt;
  const auto* cl = find_header(headers, "Content-Length");
  if (!cl) return std::nullopt;
  std::string_view v = trim(*cl);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be one decimal number: "12, 12", an empty value or one past 64 bits gives
  // none, and the limit is then enforced by on_body alone.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

FetchError stopped_error() {
  return FetchError(FetchErrorKind::Other, "error sending request",
                    FetchError(FetchErrorKind::Other, "request stopped: the program is ending"));
}

// libcurl calls it during name lookup and connect too, at least about once a
// second while nothing moves; non-zero aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // `user` is the client's stop_, so the client must outlive the transfer.
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

FetchError timeout_error() {
  // The time-out sits in the cause, not in the outer kind; describe_fetch_error looks for it
  // there.
  return FetchError(FetchErrorKind::Other, "error sending request",
                    FetchError(FetchErrorKind::Timeout, "request timed out"));
}

// State of one request-response exchange, filled by libcurl's callbacks.
struct Hop {
  std::optional<std::uint64_t> limit;
  bool skip_failure_body = false;
  // May point to an empty function, so both the pointer and the function are tested before the
  // call.
  const std::function<bool(int, const HttpHeaders&)>* read_body_if = nullptr;
  int max_redirects = 0;
  const std::vector<std::string>* visited = nullptr;
  // A view into the last entry of `visited`, which must therefore not grow while this hop is in
  // use.
  std::string_view url;

  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool headers_done = false;

  // Why our own callbacks ended the transfer. None together with a libcurl error means that the
  // transfer itself failed.
  enum class Stop { None, Follow, RedirectError, HeadersOnly, OverLimit } stop = Stop::None;
  std::string next_url;
  std::string redirect_error;

  // Decides before any body byte: follow, refuse, or read on. False aborts the transfer.
  bool on_headers_end() {
    // A redirect that the policy refuses leaves `stop` at None and goes through the checks below
    // as a final answer. With skip_failure_body set, a refused 302 thus ends as HeadersOnly.
    if (is_redirect_status(status)) {
      decide_redirect();
      if (stop != Stop::None) return false;
    }
    if (skip_failure_body && (status < 200 || status > 299)) {
      stop = Stop::HeadersOnly;
      return false;
    }
    if (read_body_if && *read_body_if && !(*read_body_if)(status, headers)) {
      stop = Stop::HeadersOnly;
      return false;
    }
    if (limit) {
      auto n = declared_length(headers);
      // Turns an oversized body away before it is read: with a limit of 1024, a declared 1025
      // stops here and 1024 passes.
      if (n && *n > *limit) {
        stop = Stop::OverLimit;
        return false;
      }
    }
    return true;
  }

  // Ends in one of three ways: RedirectError for an unusable target, Follow with next_url set, or
  // `stop` left at None when redirect_policy does not say Follow.
  void decide_redirect() {
    auto fail = [&](std::string why) {
      stop = Stop::RedirectError;
      redirect_error = std::move(why);
    };
    const std::string* location = find_header(headers, "Location");
    if (!location) return fail("redirect without a Location header");
    auto base = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(trim(*location));
    if (!base || !ref) return fail("redirect Location cannot be parsed");
    urls::url next;
    if (!urls::resolve(*base, *ref, next)) return fail("redirect Location cannot be resolved");
    next.normalize_scheme();
    if (next.scheme() != "http" && next.scheme() != "https") return fail("redirect to an unsupported scheme");
    std::string target(next.buffer());
    if (redirect_policy(max_redirects, *visited, target) == RedirectAction::Follow) {
      stop = Stop::Follow;
      next_url = std::move(target);
    }
  }
};

// libcurl hands over one header line per call and aborts the transfer when the result differs from
// the length given. Returning 0 is how a decision in on_headers_end stops the exchange before the
// body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t len = size * count;
  if (hop.headers_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // Each status line starts a new block, so headers of an interim 1xx answer do not leak into
    // the real one.
    hop.headers.clear();
    hop.status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // The three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. Text that
      // is not a number leaves the status at 0.
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), hop.status);
    }
    return len;
  }
  if (line.empty()) {
    // headers_done stays false here, or the block that follows would be skipped as trailers.
    if (hop.status >= 100 && hop.status < 200) return len;  // interim answer; the real one follows
    hop.headers_done = true;
    return hop.on_headers_end() ? len : 0;
  }
  // A folded line continues the previous header's value, joined to it by one space.
  if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
    hop.headers.back().second += ' ';
    hop.headers.back().second += trim(line);
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    hop.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::size_t len = size * count;
  // Checked before appending, so memory never holds more than the limit.
  if (hop.limit && hop.body.size() + len > *hop.limit) {
    hop.stop = Hop::Stop::OverLimit;
    return 0;
  }
  hop.body.append(data, len);
  return len;
}

// Owns the easy handle for all hops of one perform call; `h` is null when libcurl could not create
// it. It must not be copied, as both copies would clean up the same handle.
struct CurlHandle {
  explicit CurlHandle(const CurlApi& c) : curl(c), h(c.easy_init()) {}
  ~CurlHandle() {
    if (h) curl.easy_cleanup(h);
  }
  const CurlApi& curl;
  CURL* h;
};

// Owns the header lines of one hop. libcurl does not copy the list, so this must outlive
// easy_perform.
struct HeaderList {
  explicit HeaderList(const CurlApi& c) : curl(c) {}
  ~HeaderList() { curl.slist_free_all(list); }
  const CurlApi& curl;
  curl_slist* list = nullptr;
  bool add(const std::string& line) {
    curl_slist* next = curl.slist_append(list, line.c_str());
    // On failure libcurl leaves the old list as it was, so `list` is kept for the destructor to
    // free.
    if (!next) return false;
    list = next;
    return true;
  }
};

bool is_connect_failure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
         code == CURLE_SSL_CONNECT_ERROR;
}

FetchError transfer_error(const CurlApi& curl, CURLcode code, const char* detail, bool headers_done) {
  std::string text = detail && *detail ? std::string(detail) : std::string(curl.easy_strerror(code));
  FetchError cause(code == CURLE_OPERATION_TIMEDOUT ? FetchErrorKind::Timeout : FetchErrorKind::Other, std::move(text));
  // Tested before the connect codes: once the headers are in, a failure belongs to the body. A
  // time-out halfway through the body becomes Body with a Timeout cause.
  if (headers_done) return FetchError(FetchErrorKind::Body, "error reading response body", std::move(cause));
  if (is_connect_failure(code)) return FetchError(FetchErrorKind::Connect, "error connecting", std::move(cause));
  return FetchError(FetchErrorKind::Other, "error sending request", std::move(cause));
}

}  // namespace

// The view points into `headers` and must not outlive them.
std::optional<std::string_view> header_value(const HttpHeaders& headers, std::string_view name) {
  if (const auto* v = find_header(headers, name)) return std::string_view(*v);
  return std::nullopt;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return header_value(headers, name);
}

// Recurses down the causes, so the innermost error is built first and each outer message wraps it.
Error FetchError::to_error() const {
  if (!cause) return Error(message);
  return Error(message, cause->to_error());
}

// With no connect time-out set, connecting is bounded by libcurl's default and by the total.
HttpClientConfig general_http_config() { return {"Brimvale/0.2.8", std::chrono::seconds(10), std::nullopt, 4}; }

HttpClientConfig update_http_config() {
  return {"Brimvale-OTA/0.2.8", std::chrono::seconds(120), std::chrono::seconds(15), 7};
}

HttpClient::HttpClient(HttpClientConfig config, std::stop_token stop)
    : config_(std::move(config)), stop_(std::move(stop)) {}

FetchResult<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  BodyRead read;
  // Zero becomes no limit here. perform reads the limit and skip_failure_body from BodyRead alone,
  // never from the request.
  if (request.body_limit > 0) read.limit = request.body_limit;
  read.skip_failure_body = request.skip_failure_body;
  return perform(request, read);
}

FetchResult<HttpResponse> HttpClient::perform(const HttpRequest& request, BodyRead& read) const {
  std::string why;
  const CurlApi* api = curl_api(&why);
  if (!api) return FetchError(FetchErrorKind::Other, "HTTP library failed to initialise: " + why);
  const CurlApi& c = *api;
  if (!detail::is_token(request.method)) return FetchError(FetchErrorKind::Other, "invalid request method");
  for (const auto& [name, value] : request.headers) {
    // A line break inside a value would start another header line on the wire.
    if (!detail::is_token(name) || value.find_first_of("\r\n") != std::string::npos)
      return FetchError(FetchErrorKind::Other, "invalid request header");
  }

  CurlHandle curl(c);
  if (!curl.h) return FetchError(FetchErrorKind::Other, "cannot start an HTTP transfer");

  // Fixed once for the whole chain: if the first hop takes 3 s of 10 s, the second gets about 7000
  // ms.
  const auto deadline = Clock::now() + request.timeout.value_or(config_.total_timeout);
  std::string method = request.method;
  std::string body = request.body;
  HttpHeaders headers = request.headers;
  // The first entry is the original URL and the last is the current hop; redirect_policy receives
  // the full chain.
  std::vector<std::string> visited{request.url};

  for (;;) {
    if (stop_.stop_requested()) return stopped_error();
    const std::string& url = visited.back();
    // Rounded up because libcurl reads a time-out of 0 as none: 0.4 ms left becomes 1 ms, and only
    // a spent deadline gives 0 or less.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return timeout_error();

    Hop hop;
    hop.limit = read.limit;
    hop.skip_failure_body = read.skip_failure_body;
    hop.read_body_if = &request.read_body_if;
    hop.max_redirects = config_.max_redirects;
    hop.visited = &visited;
    hop.url = url;

    HeaderList list(c);
    // False only for GET or HEAD with an empty body. DELETE without a body still counts as true,
    // which matters for Content-Type and for the choice of options below.
    bool sends_body = !(method == "GET" || method == "HEAD") || !body.empty();
    bool listed = true;
    // libcurl takes "Name:" as an order to leave the header out, so an empty value is written
    // "Name;", which sends the header with nothing after the colon.
    for (const auto& [name, value] : headers) listed &= list.add(value.empty() ? name + ";" : name + ": " + value);
    // libcurl would otherwise add these on its own.
    if (!find_header(headers, "Accept")) listed &= list.add("Accept:");
    if (!find_header(headers, "Expect")) listed &= list.add("Expect:");
    if (sends_body && !find_header(headers, "Content-Type")) listed &= list.add("Content-Type:");
    if (!listed) return FetchError(FetchErrorKind::Other, "out of memory building request headers");

    // Zeroed for each hop, so that transfer_error falls back to easy_strerror when libcurl writes
    // no text.
    char detail[CURL_ERROR_SIZE] = {};
    CURL* h = curl.h;
    // Must precede the options below, because it clears them. It also drops the pointers to the
    // previous hop's buffer, header list and Hop, which no longer exist.
    c.easy_reset(h);  // keeps the connection cache across hops
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    c.easy_setopt(h, CURLOPT_URL, url.c_str());
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for time-outs, which does not work with several threads.
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are decided in Hop, so libcurl must not follow them on its own.
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent.c_str());
    c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Without it, a proxy's answer to CONNECT would reach on_header and be taken for the server's.
    c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    if (config_.connect_timeout)
      c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout->count()));
    c.easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    if (stop_.stop_possible()) {
      c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      c.easy_setopt(h, CURLOPT_XFERINFODATA, &stop_);
      // The progress callback is off by default and runs only with this set to 0.
      c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (method == "HEAD") {
      c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!sends_body) {
      c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (body.empty() && method != "POST") {
      // Changes only the method word of a request without a body, such as a plain DELETE. An empty
      // POST goes below instead, where it is sent with length 0.
      c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      // The explicit size lets the body hold zero bytes. POSTFIELDS does not copy, so `body` must
      // stay unchanged until easy_perform returns.
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      c.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      if (method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode code = c.easy_perform(h);
    if (code == CURLE_ABORTED_BY_CALLBACK && stop_.stop_requested()) return stopped_error();

    // Looked at before `code`, because a callback that stops the transfer on purpose also makes
    // libcurl report an error.
    switch (hop.stop) {
      case Hop::Stop::RedirectError: return FetchError(FetchErrorKind::Redirect, hop.redirect_error);
      case Hop::Stop::OverLimit:
        read.exceeded = true;
        return FetchError(FetchErrorKind::Body,
                          "response body over the limit of " + std::to_string(*read.limit) + " bytes");
      case Hop::Stop::HeadersOnly: return HttpResponse{hop.status, std::move(hop.headers), {}, url};
      case Hop::Stop::Follow: break;
      case Hop::Stop::None:
        if (code != CURLE_OK) return transfer_error(c, code, detail, hop.headers_done);
        return HttpResponse{hop.status, std::move(hop.headers), std::move(hop.body), url};
    }

    // 301/302 turn POST into GET, 303 turns every method but HEAD into GET; 307/308 keep both.
    bool to_get = (hop.status == 303 && method != "GET" && method != "HEAD") ||
                  ((hop.status == 301 || hop.status == 302) && method == "POST");
    if (to_get) {
      method = "GET";
      body.clear();
      // These headers describe the body that was just dropped.
      for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"})
        remove_header(headers, name);
    }
    // Once dropped they stay dropped, even if the chain comes back to the first origin.
    if (!same_origin(request.url, hop.next_url)) {
      remove_header(headers, "Authorization");
      remove_header(headers, "Cookie");
    }
    // Comes last because `url` and hop.url refer into `visited`, and growing it may move the
    // strings.
    visited.push_back(std::move(hop.next_url));
  }
}

std::string describe_fetch_error(const FetchError& failure) {
  // Any Timeout among the causes wins over the outer kind, so a body cut off by the deadline is
  // also reported as a time-out.
  for (const FetchError* c = failure.cause.get(); c; c = c->cause.get())
    if (c->kind == FetchErrorKind::Timeout) return "请求超时";
  if (failure.kind == FetchErrorKind::Redirect) return "重定向到不允许的地址";
  return "网络请求失败";
}

Result<std::string> read_body_limited(const HttpClient& client, const HttpRequest& request, std::uint64_t limit) {
  HttpClient::BodyRead read;
  read.limit = limit;
  read.skip_failure_body = true;
  auto response = client.perform(request, read);
  // Checked before the general error, whose text would not mention the limit.
  if (read.exceeded) return Error("响应超过 " + std::to_string(limit / 1024) + " KB");
  if (!response) return Error(describe_fetch_error(response.error()));
  // A redirect refused by the policy ends up here too, for example as "HTTP 302".
  if (response->status < 200 || response->status > 299) return Error("HTTP " + std::to_string(response->status));
  return std::move(response->body);
}

}  // namespace bv
