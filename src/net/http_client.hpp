// Outbound HTTP on libcurl with our own hop-by-hop redirect handling. Calls block;
// run them on a blocking thread pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace bv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientConfig {
  std::string user_agent;
  std::chrono::milliseconds total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  int max_redirects;
};

// "Brimvale/0.2.8": total 10 s, at most 4 redirects.
HttpClientConfig general_http_config();
// "Brimvale-OTA/0.2.8": connect 15 s, total 120 s, at most 7 redirects.
HttpClientConfig update_http_config();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Replaces the client's total time-out for this request (all hops together).
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t body_limit = 0;  // 0 = no limit
  // A status outside 200..299 comes back from its headers alone, body unread.
  bool skip_failure_body = false;
  // Asked once the final answer's headers are in, before any body byte and
  // before the body limit applies: false hands the answer back from its
  // headers alone, body unread.
  std::function<bool(int status, const HttpHeaders& headers)> read_body_if;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::string final_url;

  // First header of that name, compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class FetchErrorKind { Timeout, Redirect, Connect, Body, Other };

struct FetchError {
  FetchErrorKind kind = FetchErrorKind::Other;
  std::string message;
  std::shared_ptr<const FetchError> cause;

  FetchError() = default;
  FetchError(FetchErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  FetchError(FetchErrorKind k, std::string m, FetchError inner)
      : kind(k), message(std::move(m)), cause(std::make_shared<const FetchError>(std::move(inner))) {}

  // The same chain as a plain error, for callers that log or wrap it.
  Error to_error() const;
};

template <class T>
using FetchResult = Result<T, FetchError>;

class HttpClient {
 public:
  // Once `stop` is requested, transfers under way are cut off (within about
  // a second, whatever phase they are in: name lookup, connect or body) and
  // new ones are not started; both end in an error.
  explicit HttpClient(HttpClientConfig config, std::stop_token stop = {});

  // A refused redirect is no error: the 3xx response itself comes back.
  FetchResult<HttpResponse> send(const HttpRequest& request) const;

 private:
  struct BodyRead;  // body limit in, whether it was crossed out
  FetchResult<HttpResponse> perform(const HttpRequest& request, BodyRead& read) const;

  friend Result<std::string> read_body_limited(const HttpClient&, const HttpRequest&, std::uint64_t);

  HttpClientConfig config_;
  std::stop_token stop_;
};

// First header of that name in `headers`, compared ignoring ASCII case.
std::optional<std::string_view> header_value(const HttpHeaders& headers, std::string_view name);

// "请求超时", "重定向到不允许的地址" or "网络请求失败".
std::string describe_fetch_error(const FetchError& failure);

// Sends the request and reads the body, never holding more than `limit` bytes.
// Errors are texts: "HTTP {status}", "响应超过 {limit/1024} KB", or describe_fetch_error's.
Result<std::string> read_body_limited(const HttpClient& client, const HttpRequest& request, std::uint64_t limit);

}  // namespace bv
