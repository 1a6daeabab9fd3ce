#include "server/api_error.hpp"

#include <unistd.h>

#include <mutex>

#include "json/write.hpp"

namespace bv {

Response json_error_response(const ApiError& error) {
  std::string body;
  body.reserve(128);
  json::TextOut out(body, json::Style::Compact);
  out.begin_object();
  out.key("ok");
  out.boolean(false);
  out.key("message");
  out.string(error.message);
  out.end_object();
  return json_response(std::move(body), error.status);
}

void log_line(const std::string& line) {
  static std::mutex mu;
  std::string text = line + "\n";
  std::lock_guard lock(mu);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

ApiError internal_error(const Error& cause) {
  log_line("Brimvale 操作失败：" + cause.chain());
  return ApiError{500, "无法保存或读取本地数据"};
}

}  // namespace bv
