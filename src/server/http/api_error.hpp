// The single failure form of the HTTP API.
#pragma once

#include "net/http_types.hpp"
#include "runtime/log.hpp"
#include "storage/refusal.hpp"

namespace bv {

// {"ok":false,"message":...} with the error's status and
// `content-type: application/json`, nothing else.
Response json_error_response(const ApiError& error);

}  // namespace bv
