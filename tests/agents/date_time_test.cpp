/*
 * Checks RFC 3339 parsing to epoch milliseconds and seconds, with malformed or impossible dates
 * giving no value.
 */
#include "agents/date_time.hpp"

#include <gtest/gtest.h>

using namespace bv::agents;

TEST(AgentDateTime, Rfc3339) {
  // Digits past the millisecond are cut, not rounded: .0269999 gives 26. Offsets are taken off, so
  // 18:26:55+02:00 is 16:26:55 UTC.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-25T16:26:55.026Z", 1798216015026},
      {"2026-12-25t16:26:55.0269999z", 1798216015026},
      {"2026-12-25 18:26:55+02:00", 1798216015000},
      {"2026-12-25T10:26:55-06:00", 1798216015000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-12-25T16:26:55", std::nullopt},
      {"2026-12-25T16:26Z", std::nullopt},
      {"2026-12-25T24:00:00Z", std::nullopt},
      {"2026-12-25T16:26:55.Z", std::nullopt},
      {"2026-12-25T16:26:55Z ", std::nullopt},
      {"2026-12-25X16:26:55Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_rfc3339_ms(text), ms) << text;
  // Seconds round down, not towards zero: -500 ms becomes -1.
  EXPECT_EQ(parse_rfc3339_seconds("1969-12-31T23:59:59.5Z"), -1);
  EXPECT_EQ(parse_rfc3339_seconds("2026-12-25T16:26:55.999Z"), 1798216015);
}
