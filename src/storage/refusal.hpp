// A refused request as the operations below the HTTP layer report it: the
// status the client gets and the message it shows. The server turns it into
// the JSON error reply.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/result.hpp"

namespace bv {

struct ApiError {
  std::uint16_t status = 500;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

// An operation's value or the refusal it answers with.
template <class T>
using ApiResult = Result<T, ApiError>;

// Writes "Brimvale 操作失败：{cause chain}" to stderr in one piece and answers
// 500 "无法保存或读取本地数据"; the detail never reaches the client.
ApiError internal_error(const Error& cause);

}  // namespace bv
