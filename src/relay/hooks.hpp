// The relay link as the program wires it into the server.
#pragma once

#include "server/state/app_state.hpp"

namespace bv {

// The claim route and the link start-up of the relay.
RelayHooks relay_hooks();

}  // namespace bv
