/*
 * Builds the city table as plain values: each row passes through one helper that turns its
 * arguments into a WorldCity, and the catalogue returns those rows in a vector. No state is kept
 * between calls, so a caller may change its copy freely.
 */
#include "storage/world_cities.hpp"

#include <utility>

namespace bv {

// The longitude comes before the offset in the parameters but goes last in the initializer, which
// has to follow the member order of WorldCity. The strings are taken by value and moved on, so a
// literal is turned into a string just once.
WorldCity world_city(std::string id, std::string name, std::string code, std::string time_zone, double lon_deg,
                     std::int32_t std_offset_mins, std::optional<std::string> dst_rule) {
  return WorldCity{std::move(id),   std::move(name),     std::move(code), std::move(time_zone),
                   std_offset_mins, std::move(dst_rule), lon_deg};
}

// Offsets are minutes east of UTC in standard time: Mumbai's 330 is 5 h 30 min ahead, New York's
// -300 is 5 h behind. Summer time is not included; the rule tag names it, and an empty one means
// no rule. Shanghai and Beijing share a time zone, so the zone cannot serve as a key.
std::vector<WorldCity> world_city_catalog() {
  const std::optional<std::string> none;
  return {
      world_city("shanghai", "上海", "SHA", "Asia/Shanghai", 121.5, 480, none),
      world_city("beijing", "北京", "BJS", "Asia/Shanghai", 116.4, 480, none),
      world_city("hong-kong", "香港", "HKG", "Asia/Hong_Kong", 114.2, 480, none),
      world_city("taipei", "台北", "TPE", "Asia/Taipei", 121.6, 480, none),
      world_city("tokyo", "东京", "TYO", "Asia/Tokyo", 139.7, 540, none),
      world_city("seoul", "首尔", "SEL", "Asia/Seoul", 127.0, 540, none),
      world_city("singapore", "新加坡", "SIN", "Asia/Singapore", 103.8, 480, none),
      world_city("bangkok", "曼谷", "BKK", "Asia/Bangkok", 100.5, 420, none),
      world_city("jakarta", "雅加达", "JKT", "Asia/Jakarta", 106.8, 420, none),
      world_city("mumbai", "孟买", "BOM", "Asia/Kolkata", 72.9, 330, none),
      world_city("dubai", "迪拜", "DXB", "Asia/Dubai", 55.3, 240, none),
      world_city("moscow", "莫斯科", "MOW", "Europe/Moscow", 37.6, 180, none),
      world_city("berlin", "柏林", "BER", "Europe/Berlin", 13.4, 60, "eu"),
      world_city("paris", "巴黎", "PAR", "Europe/Paris", 2.4, 60, "eu"),
      world_city("zurich", "苏黎世", "ZRH", "Europe/Zurich", 8.5, 60, "eu"),
      world_city("london", "伦敦", "LON", "Europe/London", -0.1, 0, "eu"),
      world_city("reykjavik", "雷克雅未克", "REK", "Atlantic/Reykjavik", -21.9, 0, none),
      world_city("sao-paulo", "圣保罗", "SAO", "America/Sao_Paulo", -46.6, -180, none),
      world_city("new-york", "纽约", "NYC", "America/New_York", -74.0, -300, "us"),
      world_city("toronto", "多伦多", "YTO", "America/Toronto", -79.4, -300, "us"),
      world_city("chicago", "芝加哥", "CHI", "America/Chicago", -87.6, -360, "us"),
      world_city("denver", "丹佛", "DEN", "America/Denver", -105.0, -420, "us"),
      world_city("los-angeles", "洛杉矶", "LAX", "America/Los_Angeles", -118.2, -480, "us"),
      world_city("sydney", "悉尼", "SYD", "Australia/Sydney", 151.2, 600, "au"),
      world_city("auckland", "奥克兰", "AKL", "Pacific/Auckland", 174.8, 720, "nz"),
  };
}

}  // namespace bv
