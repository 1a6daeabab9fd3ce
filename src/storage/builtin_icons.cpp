#include "storage/builtin_icons.hpp"

namespace bv {

const std::set<std::string>& builtin_icon_names() {
  static const std::set<std::string> names = {"cursor", "terminal", "chrome", "codex", "wechat", "notes",
                                              "figma",  "finder",   "music",  "mic",   "todo",   "calendar",
                                              "bolt",   "window",   "globe",  "sync"};
  return names;
}

}  // namespace bv
