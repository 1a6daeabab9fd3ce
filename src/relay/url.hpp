// Addresses of the relay room: the WebSocket base of a stored relay address
// and the room address the link connects to.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// Trimmed (Unicode white space), trailing "/" removed; "https://" becomes
// "wss://" and "http://" becomes "ws://" (scheme in any case), the rest kept
// as written. Anything else, WebSocket schemes included, is left as it is.
std::string relay_ws_base_url(std::string_view stored_url);

// "{base}/ws/room/{roomId}?role=desktop&token={token}", inserted as stored
// (no percent-encoding).
std::string relay_room_url(std::string_view base, std::string_view room_id, std::string_view token);

}  // namespace bv
