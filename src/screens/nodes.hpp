// The display tree of a screen package and the bindings in its texts. The
// checks record their messages in the package's validation context.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "screens/package.hpp"

namespace bv::screens {

inline constexpr std::size_t kMaxTreeDepth = 6;
inline constexpr std::size_t kMaxTreeNodes = 64;
inline constexpr std::size_t kMaxBindingChars = 400;

// One node and, for rows and columns, its subtree. The root is at depth 1.
void validate_screen_node(ValidationContext& ctx, const json::Json& node, const std::string& path, std::size_t depth);

// A field holding binding text (`single` false) or exactly one binding
// (`single` true); `allow_item` only for a list's itemText.
void validate_binding_text(ValidationContext& ctx, const json::Json& value, std::string_view node_path,
                           std::string_view key, bool single, bool allow_item);

// The inner text of one binding: path, declared source, filters.
void validate_binding(ValidationContext& ctx, std::string_view inner, std::string_view field_path, bool allow_item);

}  // namespace bv::screens
