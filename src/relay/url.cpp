/*
 * Turns a stored relay address into a room address by plain string work; the base loses its
 * trailing slashes because the room path appended to it starts with one.
 */
#include "relay/url.hpp"

#include "runtime/text.hpp"

namespace bv {

std::string relay_ws_base_url(std::string_view stored_url) {
  std::string_view t = trim_unicode_space(stored_url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (starts_with_ignoring_ascii_case(t, "https://")) return "wss://" + std::string(t.substr(8));
  if (starts_with_ignoring_ascii_case(t, "http://")) return "ws://" + std::string(t.substr(7));
  return std::string(t);
}

std::string relay_room_url(std::string_view base, std::string_view room_id, std::string_view token) {
  std::string out(base);
  out += "/ws/room/";
  out += room_id;
  out += "?role=desktop&token=";
  out += token;
  return out;
}

}  // namespace bv
