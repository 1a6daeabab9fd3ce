#include "relay/url.hpp"

#include "runtime/text.hpp"

namespace bv {

namespace {

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string relay_ws_base_url(std::string_view stored_url) {
  std::string_view t = trim_unicode_space(stored_url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (starts_with_ascii_nocase(t, "https://")) return "wss://" + std::string(t.substr(8));
  if (starts_with_ascii_nocase(t, "http://")) return "ws://" + std::string(t.substr(7));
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
