// The built-in city table of the world clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/records.hpp"

namespace bv {

// A city of the catalogue (argument order: id, name, code, zone, longitude,
// standard offset, summer-time rule).
WorldCity world_city(std::string id, std::string name, std::string code, std::string time_zone, double lon_deg,
                     std::int32_t std_offset_mins, std::optional<std::string> dst_rule);

// The 25 built-in cities, in catalogue order; built afresh on every call.
std::vector<WorldCity> world_city_catalog();

}  // namespace bv
