// The single failure form of the HTTP API and the standard answers for our
// own failures.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "runtime/result.hpp"
#include "server/http_types.hpp"

namespace bv {

struct ApiError {
  std::uint16_t status = 500;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

// A handler's value or the error it answers with.
template <class T>
using ApiResult = Result<T, ApiError>;

// {"ok":false,"message":...} with the error's status and
// `content-type: application/json`, nothing else.
Response json_error_response(const ApiError& error);

// Writes "Brimvale 操作失败：{cause chain}" to stderr in one piece and answers
// 500 "无法保存或读取本地数据"; the detail never reaches the client.
ApiError internal_error(const Error& cause);

// Writes one line to stderr in one write, so lines from concurrent handlers
// never interleave.
void log_line(const std::string& line);

}  // namespace bv
