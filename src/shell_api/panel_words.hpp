// The theme and language words the panel knows; the stored preferences, the
// settings route and the panel window's start-up script all check these.
#pragma once

#include <string_view>

namespace bv {

// "system", "light" or "dark".
bool is_supported_theme(std::string_view word);
// "system", "zh-CN", "zh-TW", "en", "ja", "ko", "es", "de" or "fr", exactly.
bool is_supported_locale(std::string_view word);

}  // namespace bv
