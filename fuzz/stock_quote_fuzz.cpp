// Feeds a quote reply's bytes through the body decoder, the quote-line
// decoder and the cache merge.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/write.hpp"
#include "runtime/text.hpp"
#include "widgets/gbk.hpp"
#include "widgets/stocks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = bv::decode_quote_body(bytes);
  if (!bv::is_valid_utf8(text)) __builtin_trap();
  for (const auto& q : bv::parse_stock_quotes(text)) {
    // JSON has no form for NaN or infinity, so each number of a quote must be finite before it can
    // be written out.
    if (q.name.empty() || !std::isfinite(q.price) || !std::isfinite(q.prevClose) || !std::isfinite(q.change) ||
        !std::isfinite(q.changePct))
      __builtin_trap();
  }
  bv::StockCache cache;
  // The codes stay fixed whatever the input holds, so the merge also meets replies without a quote
  // for them.
  const std::vector<std::string> codes{"sh000001", "usAAPL"};
  // The merge gets the raw bytes, not the text decoded above.
  bv::merge_stock_attempt(cache, codes, std::string(bytes), 1'741'140'000'000);
  (void)bv::json::write(bv::stock_quotes_json(cache, codes));
  return 0;
}
