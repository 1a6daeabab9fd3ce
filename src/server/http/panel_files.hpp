// The router's fallback: the panel's web files from the panel root, with
// "index.html" for every path that names no file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/byte_ranges.hpp"
#include "net/http_date.hpp"
#include "net/http_types.hpp"

namespace bv {

// Answers any request no route serves. `panel_root` is the caller's copy of
// the current root. `health_reply` builds the health answer that GET or HEAD
// of "/" gets while the root is missing; without it that request gets the
// missing-panel 404 like every other one.
Response serve_panel_file(const std::filesystem::path& panel_root, const Request& request,
                          const std::function<Response()>& health_reply = {});

// The same answer as serve_panel_file, given on a network thread when it needs
// nothing that is not already in memory: names in the lookup cache, file
// attributes and the first part of the body in the page cache. nullopt when
// it would have to wait (or the request takes an unusual branch): the caller
// then runs serve_panel_file on the blocking pool.
std::optional<Response> serve_panel_file_now(const std::filesystem::path& panel_root, const Request& request);

// "content-type" for a file name, by the extension of its last component
// (case-insensitive); "application/octet-stream" when unknown or absent.
std::string_view panel_content_type(std::string_view file_name);

// The request path as a path relative to the panel root: leading "/"
// removed, percent-decoded, split at "/", "" and "." components dropped.
// nullopt when the decoded text is not UTF-8 or a component is ".." or
// holds a NUL byte.
std::optional<std::filesystem::path> panel_relative_path(std::string_view request_path);

// True when the answer for `request_path` carries "cache-control: no-cache".
bool panel_path_is_no_cache(std::string_view request_path);

}  // namespace bv
