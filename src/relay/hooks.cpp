#include "relay/hooks.hpp"

#include "relay/claim.hpp"
#include "relay/link.hpp"

namespace bv {

RelayHooks relay_hooks() {
  RelayHooks hooks;
  hooks.pair_claim = pair_claim;
  hooks.start_links = start_relay_links;
  return hooks;
}

}  // namespace bv
