// POST /api/pair/claim: a code the glasses show, paired locally when a
// session of this desktop asked for it, else through the relay service.
#pragma once

#include "net/http_types.hpp"
#include "server/state/app_state.hpp"

namespace bv {

Response pair_claim(AppState& app, Request& request);

}  // namespace bv
