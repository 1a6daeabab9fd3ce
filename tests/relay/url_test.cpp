/*
 * Checks how a stored relay address becomes a WebSocket base, and how a room address is put
 * together from that base.
 */
#include <gtest/gtest.h>

#include "relay/url.hpp"

using namespace bv;

TEST(RelayUrl, BaseAddressFromTheStoredAddress) {
  struct Case {
    std::string stored;
    std::string base;
  };
  // http and https match in either case; a ws scheme is left as written. Outer blanks, U+3000
  // included, and trailing slashes go.
  const Case cases[] = {
      {" \tHTTPS://Relay.Example/Base///\u3000", "wss://Relay.Example/Base"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000"},
      {"HtTp://host", "ws://host"},
      {"wss://relay.example/", "wss://relay.example"},
      {"WS://relay.example", "WS://relay.example"},
      {"relay.example", "relay.example"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_ws_base_url(c.stored), c.base) << c.stored;
}

// Nothing is percent-encoded: the space, % and & pass through unchanged.
TEST(RelayUrl, RoomAddressKeepsRoomAndTokenAsStored) {
  EXPECT_EQ(relay_room_url("wss://h/base", "r 1%", "t&k"), "wss://h/base/ws/room/r 1%?role=desktop&token=t&k");
  EXPECT_EQ(relay_room_url("", "r", "t"), "/ws/room/r?role=desktop&token=t");
}
