/*
 * Decides from the peer's address and the Origin header whether a request comes from this
 * machine's panel.
 */
#include "server/sessions/session_services.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace bv {

bool is_local_peer(const std::optional<PeerAddress>& peer) {
  if (!peer) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, peer->ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, peer->ip.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loopback, sizeof v6) == 0;
  }
  // Text that parses as neither family is not local.
  return false;
}

bool is_panel_origin(std::string_view origin, std::uint16_t port) {
  const std::string p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

// A loopback peer that sends no Origin at all passes.
bool is_panel_peer(const Request& head, std::uint16_t port) {
  // With two origins, which one a check reads is anyone's guess: neither counts.
  return is_local_peer(head.peer) && header_count(head.headers, "origin") <= 1 &&
         (!has_header(head.headers, "origin") || is_panel_origin(head.header("origin"), port));
}

}  // namespace bv
