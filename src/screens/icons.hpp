// The built-in icon dictionary: 24x24 pictures, kept in the program as JSON
// text, named by deck slots and by icon nodes of screen packages.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "runtime/result.hpp"

namespace bv::screens {

struct Icon {
  std::string label;
  std::vector<std::string> grid;  // top row first, one character per pixel
};

struct IconDictionary {
  std::uint64_t size = 0;
  std::map<std::string, Icon> icons;  // by name, ascending
};

// The dictionary text as compiled in.
std::string_view icon_dictionary_json();

// Reads and checks a dictionary text: size 24, exactly 16 icons, every grid
// 24 rows of 24 of ".", "+" and "#".
Result<IconDictionary> load_icon_dictionary(std::string_view text = icon_dictionary_json());

// {"size": .., "icons": {name: {"label", "grid"}}}, names ascending.
json::Json icon_dictionary_to_json(const IconDictionary& dict);

// Names of the compiled-in dictionary, built once on first use; empty when
// the dictionary cannot be read.
const std::set<std::string, std::less<>>& builtin_icon_names();

}  // namespace bv::screens
