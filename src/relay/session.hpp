// The desktop's half of one relay room connection: the glasses' messages in
// (the relay path's rule for repeated keys), snapshots, toasts and results
// out while the glasses are present, and the room's presence marks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "relay/client.hpp"
#include "server/sessions/glasses_session.hpp"
#include "storage/records.hpp"

namespace bv {

// Runs until the connection is over; the room counts as connected the whole
// time. `marked` runs once the room has been marked connected. Aborting the
// calling task clears both marks and rethrows the abort.
boost::asio::awaitable<void> relay_session(std::shared_ptr<RelayPeer> socket, SessionServices services,
                                           const RelayBinding& binding, std::chrono::milliseconds keep_alive,
                                           std::function<void()> marked = {});

// The message as one text frame; false when it could not be written.
boost::asio::awaitable<bool> relay_send_message(RelayPeer& socket, const ServerMessage& message);

// hello.ack and dock.snapshot from one snapshot, both with its revision,
// which becomes `last_snapshot_revision`. The snapshot is not sent when the
// ack could not be.
boost::asio::awaitable<bool> relay_send_hello_and_snapshot(RelayPeer& socket, AppState& state,
                                                           std::uint64_t& last_snapshot_revision);

}  // namespace bv
