// JSON texts read in tests: a text that is not JSON fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/json.hpp"

namespace bv::test {

// `text` as JSON; of duplicate member names the last one counts.
inline json::Json parse(std::string_view text) {
  auto p = json::parse(text, json::DupKeys::Collapse);
  EXPECT_TRUE(p.ok()) << text;
  return p.value;
}

// `text` as JSON with every duplicate member kept, as the wire has them.
inline json::Json parse_keeping_duplicates(std::string_view text) {
  auto p = json::parse(text, json::DupKeys::Keep);
  EXPECT_TRUE(p.ok()) << text;
  return p.value;
}

}  // namespace bv::test
