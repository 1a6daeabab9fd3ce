/*
 * Logs the full cause but answers with a fixed, generic message.
 */
#include "storage/refusal.hpp"

#include "runtime/log.hpp"

namespace bv {

ApiError internal_error(const Error& cause) {
  log_line("Brimvale 操作失败：" + cause.chain());
  return ApiError{500, "无法保存或读取本地数据"};
}

}  // namespace bv
