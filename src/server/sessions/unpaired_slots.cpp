/*
 * Hands out counted places as objects that return themselves when destroyed. Both counts change
 * together under one mutex, and a place remembers whether it was counted in the remote total, so
 * give_back undoes exactly what take did.
 */
#include "server/sessions/unpaired_slots.hpp"

#include <utility>

namespace bv {

UnpairedSlot::UnpairedSlot(std::shared_ptr<UnpairedSlots> owner, std::string peer, bool counted_in_total)
    : owner_(std::move(owner)), peer_(std::move(peer)), counted_in_total_(counted_in_total) {}

UnpairedSlot::~UnpairedSlot() { release(); }

// Clearing held_ keeps the destructor from giving the place back again after an early release.
void UnpairedSlot::release() {
  if (!held_) return;
  held_ = false;
  owner_->give_back(peer_, counted_in_total_);
}

std::shared_ptr<UnpairedSlot> UnpairedSlots::take(const std::string& peer, bool loopback) {
  {
    std::lock_guard lock(mu_);
    std::size_t& mine = by_peer_[peer];
    if (mine >= per_address_ || (!loopback && remote_ >= total_)) {
      // The lookup above created a zero entry; a refused address must not leave it behind.
      if (mine == 0) by_peer_.erase(peer);
      return nullptr;
    }
    ++mine;
    if (!loopback) ++remote_;
  }
  return std::make_shared<UnpairedSlot>(shared_from_this(), peer, !loopback);
}

void UnpairedSlots::give_back(const std::string& peer, bool counted_in_total) {
  std::lock_guard lock(mu_);
  auto it = by_peer_.find(peer);
  if (it != by_peer_.end() && --it->second == 0) by_peer_.erase(it);
  if (counted_in_total) --remote_;
}

}  // namespace bv
