// Names of the built-in icons that deck slots and screen packages may name.
#pragma once

#include <set>
#include <string>

namespace bv {

// The sixteen names of the built-in icon dictionary. The dictionary itself
// (pictures and labels, GET /api/icons) comes with the icon subsystem, which
// then derives this set from it.
const std::set<std::string>& builtin_icon_names();

}  // namespace bv
