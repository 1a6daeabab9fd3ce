/*
 * Turns the text of a key file into a lookup map in one pass over its lines. The parser tracks
 * whether it is inside the wanted group, splits each line at the first equals sign and decodes the
 * value; the truth test reads the finished map.
 */
#include "runtime/desktop_keys.hpp"

#include "runtime/text.hpp"

namespace bv {

namespace {

std::string unescape_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char e = v[++i];
    switch (e) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps both characters, so \; stays \; in the result.
      default: out += '\\'; out += e;
    }
  }
  return out;
}

}  // namespace

DesktopKeys parse_desktop_entry(std::string_view text) {
  DesktopKeys keys;
  bool in_group = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim_ascii_blanks(text.substr(i, nl - i));
    i = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_ascii_blanks(line.substr(0, eq));
    if (key.empty()) continue;
    // Trimming comes before decoding, so a leading \s survives as a space.
    keys.emplace(std::string(key), unescape_value(trim_ascii_blanks(line.substr(eq + 1))));
  }
  return keys;
}

bool desktop_key_is_true(const DesktopKeys& keys, std::string_view key) {
  auto it = keys.find(key);
  return it != keys.end() && it->second == "true";
}

}  // namespace bv
