// The [Desktop Entry] group of an XDG key file (a desktop entry, an
// autostart entry), read once for every reader of such files.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace bv {

// Key (with its "[locale]" suffix) to the value with its escapes decoded
// (\s \n \t \r \\). The first occurrence of a key wins; blank lines,
// comments, other groups and lines without "=" are passed over; spaces,
// tabs and CRs around keys and values are trimmed.
using DesktopKeys = std::map<std::string, std::string, std::less<>>;
DesktopKeys parse_desktop_entry(std::string_view text);

// The key is there with the value "true".
bool desktop_key_is_true(const DesktopKeys& keys, std::string_view key);

}  // namespace bv
