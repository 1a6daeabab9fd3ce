// Feeds a user feed's body through the feed reader and its text tools.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/text.hpp"
#include "widgets/news_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes are repaired to valid UTF-8 first, so invalid text found in an item below must come
  // from the feed reader itself.
  const std::string text = bv::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto items = bv::parse_feed_body(bv::trim_unicode_space(text), "custom-fuzz", "Fuzz", "https://feed.example/");
  if (items.size() > bv::kFeedItemLimit) __builtin_trap();
  for (const auto& item : items) {
    // The title limit counts characters, not bytes, so a 120-character Chinese title of 360 bytes
    // passes.
    if (item.title.empty() || bv::count_chars(item.title) > 120 || !bv::is_valid_utf8(item.title)) __builtin_trap();
    if (!bv::is_valid_utf8(item.url)) __builtin_trap();
  }
  (void)bv::extract_tag_text(text, "title");
  (void)bv::parse_rfc3339(text);
  return 0;
}
