/*
 * Builds the text of a reader fault, leaving out the path at the root and the position when locate
 * finds no offset.
 */
#include "json/input.hpp"

namespace bv::json {

std::string located_message(std::string_view text, const ReadError& e) {
  std::string out;
  std::string path = path_text(e.path);
  if (!path.empty()) out = path + ": ";
  out += e.message;
  if (auto off = locate(text, e.path, e.spot)) {
    TextPos pos = position_of(text, *off);
    out += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
  }
  return out;
}

}  // namespace bv::json
