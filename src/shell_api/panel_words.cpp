#include "shell_api/panel_words.hpp"

namespace bv {

bool is_supported_theme(std::string_view w) { return w == "system" || w == "light" || w == "dark"; }

bool is_supported_locale(std::string_view w) {
  for (std::string_view l : {"system", "zh-CN", "zh-TW", "en", "ja", "ko", "es", "de", "fr"})
    if (w == l) return true;
  return false;
}

}  // namespace bv
