/*
 * Words the faults that record readers report, and extracts the word that selects an enum variant.
 * The type and value messages share describe_found, so a found value reads the same in both, and
 * the remaining helpers build their text from names and counts alone.
 */
#include "json/record.hpp"

#include "json/write.hpp"

namespace bv::json {

// Scalars are shown with their value, strings as a literal in full, but containers only by kind,
// so a message does not spell out a whole subtree.
std::string describe_found(const Json& v) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // Kept apart from the signed case because values above the signed 64-bit maximum would come
    // out wrong through it.
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_float: return "floating point `" + format_double(v.get<double>()) + "`";
    case T::string: {
      std::string out = "string ";
      append_string_literal(out, v.get_ref<const std::string&>());
      return out;
    }
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "unit";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// The list follows the count: two words give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view word, const std::string_view* words, std::size_t count) {
  std::string out = "unknown variant `" + std::string(word) + "`, expected ";
  auto quoted = [](std::string_view w) { return "`" + std::string(w) + "`"; };
  if (count == 0) {
    out += "no variants";
  } else if (count == 1) {
    out += quoted(words[0]);
  } else if (count == 2) {
    out += quoted(words[0]) + " or " + quoted(words[1]);
  } else {
    out += "one of ";
    for (std::size_t k = 0; k < count; ++k) {
      if (k) out += ", ";
      out += quoted(words[k]);
    }
  }
  return out;
}

// Accepts a bare string or an object whose single key is the word. The word is a view into `v`, so
// it must not outlive that value.
bool read_enum_word(const Json& v, std::string_view& word, ReadCtx& c) {
  if (v.is_string()) {
    word = v.get_ref<const std::string&>();
    return true;
  }
  if (v.is_object()) {
    // Must come before the size test: an object cut off by a syntax fault may have had more
    // members to come, so its present size proves nothing.
    if (c.is_open(v)) return c.fail_incomplete();
    if (v.size() != 1) return c.fail("invalid value: map, expected map with a single key");
    word = v.begin().key();
    return true;
  }
  return c.fail(invalid_type(v, "string or map"));
}

namespace detail {

std::string count_text(std::string_view name, std::size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace detail

}  // namespace bv::json
