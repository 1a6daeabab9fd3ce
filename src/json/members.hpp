// Looking up the members of a parsed object without exceptions: what the
// readers of outside answers (feeds, agent files, relay frames) need.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace bv::json {

// The first member named `key`, or none (also for a value that is no object).
inline const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The member as a string, or none when it is missing or not a string.
inline const std::string* text_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The member as a whole number of at least 0, or none.
inline std::optional<std::uint64_t> count_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The value as a whole number that fits 64 signed bits, or none (also for
// no value).
inline std::optional<std::int64_t> int_value(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// The member as a whole number that fits 64 signed bits, or none.
inline std::optional<std::int64_t> int_member(const Json& obj, std::string_view key) {
  return int_value(member(obj, key));
}

}  // namespace bv::json
