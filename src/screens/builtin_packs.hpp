// The screen packs that come with the program, as package texts, in the order
// they are loaded.
#pragma once

#include <span>
#include <string_view>

namespace bv::screens {

struct BuiltinPack {
  std::string_view id;
  std::string_view text;
};

std::span<const BuiltinPack> builtin_packs();

}  // namespace bv::screens
