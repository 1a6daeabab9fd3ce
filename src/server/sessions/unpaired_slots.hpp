// The places for glasses sessions that have not paired yet: a LAN peer may
// hold only a few, so that unpaired sockets cannot pile up.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace bv {

class UnpairedSlots;

// One place, given back when dropped (or earlier by release()).
class UnpairedSlot {
 public:
  UnpairedSlot(std::shared_ptr<UnpairedSlots> owner, std::string peer, bool counted_in_total);
  ~UnpairedSlot();
  UnpairedSlot(const UnpairedSlot&) = delete;
  UnpairedSlot& operator=(const UnpairedSlot&) = delete;
  void release();

 private:
  std::shared_ptr<UnpairedSlots> owner_;
  std::string peer_;
  bool counted_in_total_;
  bool held_ = true;
};

class UnpairedSlots : public std::enable_shared_from_this<UnpairedSlots> {
 public:
  // At most `per_address` places per peer address, and `total` over the
  // peers of other machines (loopback peers are not counted there, so a LAN
  // cannot lock the local simulator out).
  UnpairedSlots(std::size_t per_address, std::size_t total) : per_address_(per_address), total_(total) {}

  // A place for `peer` (its address text), or none when it is over a limit.
  std::shared_ptr<UnpairedSlot> take(const std::string& peer, bool loopback);

 private:
  friend class UnpairedSlot;
  void give_back(const std::string& peer, bool counted_in_total);

  const std::size_t per_address_;
  const std::size_t total_;
  std::mutex mu_;
  std::map<std::string, std::size_t> by_peer_;
  std::size_t remote_ = 0;
};

}  // namespace bv
