// Panel routes, `brimvale://` links and the address checks of the panel's
// webview. Pure functions: callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// 1 to 128 bytes, "#" first, only 0-9 A-Z a-z and # & - / = ? _.
bool is_valid_panel_route(std::string_view route);
// A package slug: 3 to 40 of a-z, 0-9 and "-".
bool is_package_slug(std::string_view s);

// "#store?import=<slug>" plus "&kind=<kind>" for "screen" or "template"; none
// for a bad slug or another kind (an empty kind counts as none).
std::optional<std::string> store_import_route(std::string_view slug, const std::optional<std::string>& kind);

// The panel route a `brimvale://` link asks for, or none for anything else.
std::optional<std::string> handle_deep_link(std::string_view link);

// The first route that `handle_deep_link` makes of `args` (argv[0] excluded
// by the caller).
std::optional<std::string> first_deep_link_route(const std::vector<std::string>& args);

// http or https to a host other than 127.0.0.1 or localhost: such addresses
// leave the panel and go to the user's browser.
bool is_external_web_url(std::string_view url);

// The page is served by this machine's loopback (host 127.0.0.1 or
// localhost, any scheme and port).
bool is_loopback_page_url(std::string_view url);

}  // namespace bv
