/*
 * Pins the built-in icon dictionary, its JSON form for clients, and the checks made when a
 * dictionary text is loaded. The first tests load the compiled-in text, while the last one feeds
 * generated texts that each break one rule and compares the error message.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/write.hpp"
#include "screens/icons.hpp"

using namespace bv;
using namespace bv::screens;
using json::Json;

namespace {

TEST(IconDictionary, CompiledInDictionary) {
  auto dict = load_icon_dictionary();
  ASSERT_TRUE(dict) << dict.error().message;
  EXPECT_EQ(dict->size, 24u);
  // Fatal on purpose: begin() and rbegin() below must not be dereferenced on an empty map.
  ASSERT_EQ(dict->icons.size(), 16u);
  EXPECT_EQ(dict->icons.begin()->first, "bolt");
  EXPECT_EQ(dict->icons.rbegin()->first, "window");
  int with_half = 0;
  for (const auto& [name, icon] : dict->icons) {
    ASSERT_EQ(icon.grid.size(), 24u) << name;
    bool half = false;
    for (const auto& row : icon.grid) {
      EXPECT_EQ(row.size(), 24u) << name;
      // One "+" in any row marks the whole icon, so with_half counts icons and not rows or cells.
      half |= row.find('+') != std::string::npos;
    }
    with_half += half;
  }
  EXPECT_EQ(with_half, 14);
  EXPECT_EQ(dict->icons.at("chrome").label, "Browser");
  EXPECT_EQ(dict->icons.at("window").label, "Layout");
  EXPECT_EQ(builtin_icon_names().size(), 16u);
  EXPECT_TRUE(builtin_icon_names().contains("globe"));
}

TEST(IconDictionary, JsonForClients) {
  auto dict = load_icon_dictionary();
  ASSERT_TRUE(dict);
  Json j = icon_dictionary_to_json(*dict);
  EXPECT_EQ(j["size"], 24);
  // The client JSON keeps the dictionary's name order, with "bolt" first.
  EXPECT_EQ(j["icons"].begin().key(), "bolt");
  EXPECT_EQ(j["icons"]["mic"]["label"], "Voice");
  EXPECT_EQ(j["icons"]["mic"]["grid"].size(), 24u);
  EXPECT_EQ(json::write(j).find('\n'), std::string::npos);
}

// Builds a dictionary text with icons named i10, i11 and so on. A non-empty bad_row replaces row 5
// of the second icon, i11, so errors about a row must name that icon.
std::string dictionary_with(int count, int size, const std::string& bad_row = "") {
  std::string row(24, '.');
  std::string grid = "[";
  for (int i = 0; i < 24; ++i)
    grid += std::string(i ? "," : "") + "\"" + (i == 5 && !bad_row.empty() ? bad_row : row) + "\"";
  grid += "]";
  std::string icons;
  for (int i = 0; i < count; ++i)
    icons += std::string(i ? "," : "") + "\"i" + std::to_string(10 + i) + "\":{\"label\":\"L\",\"grid\":" +
             (i == 1 ? grid
                     : "[" + std::string("\"") + row + "\"" +
                           [&] {
                             std::string rest;
                             // Starts at 1 because the first row is already written before the
                             // lambda: 1 + 23 gives the 24 rows.
                             for (int k = 1; k < 24; ++k) rest += ",\"" + row + "\"";
                             return rest;
                           }() +
                           "]") +
             "}";
  return "{\"size\":" + std::to_string(size) + ",\"icons\":{" + icons + "}}";
}

TEST(IconDictionary, StartUpChecks) {
  EXPECT_TRUE(load_icon_dictionary(dictionary_with(16, 24)));
  EXPECT_EQ(load_icon_dictionary(dictionary_with(15, 24)).error().message, "无效的内置图标字典");
  EXPECT_EQ(load_icon_dictionary(dictionary_with(16, 32)).error().message, "无效的内置图标字典");
  // Both bad rows start with 23 "#": alone they are one cell short, and with "x" added the length
  // is right but the character is not allowed.
  EXPECT_EQ(load_icon_dictionary(dictionary_with(16, 24, std::string(23, '#'))).error().message, "无效的内置图标：i11");
  EXPECT_EQ(load_icon_dictionary(dictionary_with(16, 24, std::string(23, '#') + "x")).error().message,
            "无效的内置图标：i11");
  EXPECT_FALSE(load_icon_dictionary("{"));
}

}  // namespace
