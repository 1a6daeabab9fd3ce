/*
 * Covers stock quotes from reply line to widget payload. Reply pieces are parsed into quotes,
 * market hours decide how often to refresh, and fetch attempts are merged into a StockCache that
 * also keeps a sparkline for each watched code. The cache tests depend on call order, since a
 * failed merge must leave what an earlier one stored. Settings checks and the request address come
 * last.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "widgets/stocks.hpp"

using namespace bv;
using namespace std::chrono;

namespace {

// Takes UTC date and time and gives epoch milliseconds, so the tables can state market times
// independently of the machine's time zone.
std::int64_t utc_ms(year_month_day d, int h, int m, int s = 0) {
  return duration_cast<milliseconds>((sys_days(d) + hours(h) + minutes(m) + seconds(s)).time_since_epoch()).count();
}

// A reply piece (no ";") of `count` fields with the name in field 1 and the numbers
// in fields 3, 4, 31 and 32.
std::string quote_line(std::string code, std::string name, std::string price, std::string prev = "10",
                       std::string change = "0.5", std::string pct = "5", std::size_t count = 33) {
  // The filler is not a number, so a parser that took a price from the wrong field would refuse
  // the line. count must be at least 2, as the name is stored without a check.
  std::vector<std::string> f(count, "x");
  f[1] = std::move(name);
  // The guards let a case ask for a line that is too short, such as the one with 32 fields.
  if (count > 3) f[3] = std::move(price);
  if (count > 4) f[4] = std::move(prev);
  if (count > 31) f[31] = std::move(change);
  if (count > 32) f[32] = std::move(pct);
  std::string v;
  for (std::size_t k = 0; k < f.size(); ++k) v += (k ? "~" : "") + f[k];
  return "v_" + code + "=\"" + v + "\"";
}

TEST(StockQuoteLine, ReadsTheFields) {
  auto q =
      parse_stock_quote_line("  v_ sh600519 = \"1~ 贵州茅台 ~x~ 1500.5 ~1490~" + std::string(26 * 2, '~').substr(0, 0) +
                             "x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~x~ 10.5 ~ -0.7e0 ~x\"  ");
  // Spaces around the code, the name and the numbers are trimmed. The x entries fill fields 5 to
  // 30, which puts 10.5 in field 31 and -0.7e0 in field 32.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->code, "sh600519");
  EXPECT_EQ(q->name, "贵州茅台");
  EXPECT_EQ(q->price, 1500.5);
  EXPECT_EQ(q->prevClose, 1490);
  EXPECT_EQ(q->change, 10.5);
  EXPECT_EQ(q->changePct, -0.7);
}

TEST(StockQuoteLine, RefusedLines) {
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"32 fields", quote_line("sh1", "A", "1", "1", "1", "1", 32)},
      {"empty name", quote_line("sh1", " ", "1")},
      {"NaN", quote_line("sh1", "A", "1", "NaN")},
      {"inf", quote_line("sh1", "A", "inf")},
      {"hex", quote_line("sh1", "A", "0x10")},
      {"bare sign", quote_line("sh1", "A", "-")},
      {"overflow", quote_line("sh1", "A", "1e999")},
      {"no quotes", "v_sh1=1~A~x~1~1"},
      {"x_ prefix", "x" + quote_line("sh1", "A", "1").substr(1)},
      {"no equals", "v_sh1"},
      {"single quote char", "v_sh1=\""},
  };
  // A line is refused as a whole when one needed value is bad, so no quote comes out half filled.
  // With 32 fields the last index is 31, and the percentage in field 32 is missing. Values that
  // are not finite are refused like text.
  for (const auto& c : cases) EXPECT_FALSE(parse_stock_quote_line(c.line)) << c.what;
  // The number syntax is still lenient: a leading plus, a bare point at either end and an exponent
  // are all fine.
  EXPECT_TRUE(parse_stock_quote_line(quote_line("sh1", "A", "+.5", "5.", "1E+2", "-3")));
}

TEST(StockQuoteLine, SplitsAtNewlinesAndSemicolons) {
  std::string body = quote_line("sh000001", "SSE", "3000") + ";" + quote_line("hkHSI", "HSI", "20000") + "\n\n;" +
                     quote_line("usAAPL", "Apple", "190") + ";\n";
  auto quotes = parse_stock_quotes(body);
  // Both separators work, and the empty pieces between them are skipped without an error. The
  // order of the reply is kept.
  ASSERT_EQ(quotes.size(), 3u);
  EXPECT_EQ(quotes[1].code, "hkHSI");
  EXPECT_EQ(quotes[2].price, 190);
}

TEST(StockMarket, TradingHours) {
  const auto wed = 2025y / March / 5d;  // a Wednesday
  struct Case {
    std::string code;
    std::int64_t at;
    bool open;
  } cases[] = {
      {"sh000001", utc_ms(wed, 3, 29), true},                 // 11:29 UTC+8
      {"sh000001", utc_ms(wed, 3, 30), false},                // 11:30
      {"sh000001", utc_ms(wed, 5, 0), true},                  // 13:00
      {"sh000001", utc_ms(wed, 7, 0), false},                 // 15:00
      {"sz000001", utc_ms(wed, 1, 30), true},                 // 09:30
      {"sh000001", utc_ms(2025y / March / 8d, 3, 0), false},  // Saturday
      {"hkHSI", utc_ms(wed, 7, 59), true},                    // 15:59
      {"hkHSI", utc_ms(wed, 8, 0), false},                    // 16:00
      {"hkHSI", utc_ms(wed, 3, 59), true},                    // 11:59
      {"usAAPL", utc_ms(2025y / March / 10d, 13, 30), true},  // 09:30 at UTC-4
      {"usAAPL", utc_ms(2025y / March / 3d, 14, 30), true},   // 09:30 at UTC-5
      {"usAAPL", utc_ms(2025y / March / 3d, 13, 30), false},  // 08:30 at UTC-5
      {"usAAPL", utc_ms(2025y / March / 3d, 21, 0), false},   // 16:00
      {"SH600519", utc_ms(wed, 3, 0), false},
      {"s", utc_ms(wed, 3, 0), false},
      {"jp7203", utc_ms(wed, 3, 0), false},
  };
  // Sessions include their first minute and exclude their last: 11:29 is open and 11:30 is closed.
  // The same 13:30 UTC is open in New York on 10 March and closed on 3 March, because summer time
  // began on the 9th. The prefix is matched by case, and a code with an unknown market counts as
  // closed.
  for (const auto& c : cases) EXPECT_EQ(is_stock_market_open(c.code, c.at), c.open) << c.code << " " << c.at;
}

TEST(StockMarket, LocalDatesAndPeriod) {
  // 16:30 UTC on 9 March 2025 is already the next day in UTC+8; in New York
  // it is 12:30 of the same day, in summer time since 07:00 UTC.
  const std::int64_t t = utc_ms(2025y / March / 9d, 16, 30);
  // 16:30 plus 8 hours is 00:30 on the 10th.
  EXPECT_EQ(market_local_time("sh000001", t).date, 2025y / March / 10d);
  auto us = market_local_time("usNVDA", t);
  EXPECT_EQ(us.date, 2025y / March / 9d);
  EXPECT_EQ(us.seconds_of_day, 12 * 3600 + 30 * 60);
  // Summer time ends on 2 November at 06:00 UTC. At 05:59 the local time is 01:59 at UTC-4, and a
  // minute later it is 01:00 at UTC-5.
  EXPECT_EQ(market_local_time("usNVDA", utc_ms(2025y / November / 2d, 5, 59)).seconds_of_day, 1 * 3600 + 59 * 60);
  EXPECT_EQ(market_local_time("usNVDA", utc_ms(2025y / November / 2d, 6, 0)).seconds_of_day, 1 * 3600);

  // 10:00 in Shanghai, while New York is at 21:00 of the evening before.
  const std::int64_t open_sh = utc_ms(2025y / March / 5d, 2, 0);
  // One open market is enough for the short period of 30 s, wherever it stands in the list. With
  // none open, or no codes, the period is 600 s.
  EXPECT_EQ(stock_refresh_period({"usAAPL", "sh000001"}, open_sh), 30);
  EXPECT_EQ(stock_refresh_period({"usAAPL"}, open_sh), 600);
  EXPECT_EQ(stock_refresh_period({}, open_sh), 600);
}

TEST(StockCache, BeforeAnyFetchAndEmptyList) {
  StockCache cache;
  EXPECT_EQ(json::write(stock_quotes_json(cache, {"sh000001"})),
            R"({"quotes":[],"observedAt":null,"stale":true,"reason":"暂无数据"})");
  // Left over from a code that is no longer watched; the merge below must drop it.
  cache.history["sh000001"] = {2025y / March / 5d, {1.0}};
  // With no codes there is nothing to fetch, so the empty body counts as a success and the payload
  // is not stale. The time is cut to whole seconds: 1,700,000,000,500 ms becomes 1700000000.
  merge_stock_attempt(cache, {}, std::string(), 1'700'000'000'500);
  EXPECT_TRUE(cache.history.empty());
  EXPECT_EQ(json::write(stock_quotes_json(cache, {})),
            R"({"quotes":[],"observedAt":1700000000,"stale":false,"reason":null})");
}

TEST(StockCache, MergeOutcomes) {
  StockCache cache;
  const std::vector<std::string> codes{"sh000001", "usNVDA"};
  const std::int64_t t0 = utc_ms(2025y / March / 5d, 2, 0);
  // The reply has one code that was asked for and one that was not, and it lacks usNVDA.
  merge_stock_attempt(cache, codes,
                      quote_line("sh000001", "SSE", "3000.5") + ";\n" + quote_line("hkHSI", "HSI", "1") + ";", t0);
  // The cache stores both quotes from the reply; the payload picks out the watched codes.
  EXPECT_EQ(cache.quotes.size(), 2u);
  // A partial reply is a success, so stale is false even though the reason names the code that got
  // no quote. The new price is already the first point of the sparkline.
  EXPECT_EQ(json::write(stock_quotes_json(cache, codes)),
            R"({"quotes":[{"code":"sh000001","name":"SSE","price":3000.5,"prevClose":10.0,"change":0.5,)"
            R"("changePct":5.0,"spark":[3000.5]}],"observedAt":)" +
                std::to_string(t0 / 1000) + R"(,"stale":false,"reason":"代码无效：usNVDA"})");
  // History is kept for watched codes, so an extra line in a reply does not make the map grow.
  EXPECT_FALSE(cache.history.contains("hkHSI"));

  // A failure keeps the quotes and the sparkline and marks them stale.
  merge_stock_attempt(cache, codes, Result<std::string>(Error("HTTP 503")), t0 + 30'000);
  auto j = stock_quotes_json(cache, codes);
  EXPECT_EQ(j["quotes"].size(), 1u);
  // Still the time of the last success, not of the failed attempt 30 s later.
  EXPECT_EQ(j["observedAt"], t0 / 1000);
  EXPECT_EQ(j["stale"], true);
  EXPECT_EQ(j["reason"], "HTTP 503");

  // A reply without any usable line is a failure too.
  merge_stock_attempt(cache, codes, std::string("garbage"), t0 + 60'000);
  EXPECT_EQ(cache.reason, "行情数据无效或代码不存在");
  // Neither failure added a point; the sparkline holds prices that were really received.
  EXPECT_EQ(cache.history["sh000001"].points.size(), 1u);
}

TEST(StockCache, SparklineWindowAndMarketDay) {
  StockCache cache;
  const std::vector<std::string> codes{"sh000001"};
  const std::int64_t t0 = utc_ms(2025y / March / 5d, 2, 0);
  // 121 prices, 0 to 120, one second apart and all on the same Shanghai day.
  for (int k = 0; k < 121; ++k)
    merge_stock_attempt(cache, codes, quote_line("sh000001", "A", std::to_string(k)), t0 + k * 1000);
  const auto& points = cache.history["sh000001"].points;
  // The window holds 120 points, so the oldest price, 0, has been pushed out.
  ASSERT_EQ(points.size(), 120u);
  EXPECT_EQ(points.front(), 1);
  EXPECT_EQ(points.back(), 120);
  // 16:00 UTC is midnight in UTC+8: a new line of one point.
  merge_stock_attempt(cache, codes, quote_line("sh000001", "A", "7"), utc_ms(2025y / March / 5d, 16, 0));
  // Points belong to one day in the market's own time zone, so the old ones are replaced and not
  // joined to the new price.
  EXPECT_EQ(cache.history["sh000001"].points, std::vector<double>{7});
}

TEST(StockCache, GbkAndUtf8Bodies) {
  StockCache cache;
  // 上证指数 in GBK, without a byte-order mark.
  std::string gbk = quote_line("sh000001", "\xC9\xCF\xD6\xA4\xD6\xB8\xCA\xFD", "1");
  // The merge takes the raw reply bytes and decodes them itself, so callers must not convert them
  // beforehand.
  merge_stock_attempt(cache, {"sh000001"}, gbk, 0);
  ASSERT_EQ(cache.quotes.size(), 1u);
  EXPECT_EQ(cache.quotes[0].name, "上证指数");
  // The mark switches the decoding to UTF-8; without it these bytes would be read as GBK and the
  // name would come out garbled.
  merge_stock_attempt(cache, {"sh000001"}, "\xEF\xBB\xBF" + quote_line("sh000001", "上证", "1"), 0);
  EXPECT_EQ(cache.quotes[0].name, "上证");
}

TEST(StockSettings, CodeChecks) {
  auto ok = check_stock_codes({" sh600519 ", "hkHSI", "usBRK.B", "usAAPL", "usaapl"});
  ASSERT_TRUE(ok);
  // The result holds the trimmed codes. Case matters in the symbol, so usAAPL and usaapl are not
  // duplicates.
  EXPECT_EQ(*ok, (std::vector<std::string>{"sh600519", "hkHSI", "usBRK.B", "usAAPL", "usaapl"}));
  EXPECT_TRUE(check_stock_codes({}));
  // Nine equal codes break two rules; the count is checked before duplicates and gives the
  // message.
  EXPECT_EQ(check_stock_codes(std::vector<std::string>(9, "sh600519")).error().message, "自选最多 8 个");
  // The rows break the format in different ways: market prefix, number of digits, symbol missing
  // or too long, a character that is not allowed. The valid first code shows that the check goes
  // on past it.
  for (const char* bad : {"SH600519", "sh60051", "sh6005190", "hk", "us", "hkABCDEFGHI", "usABCDEFGHIJK", "usBRK-B",
                          "jp7203", "sh 60051", "hk恒生"}) {
    EXPECT_EQ(check_stock_codes({"sh000001", bad}).error().message,
              std::string("代码「") + bad + "」无效（格式如 sh600519 / sz000001 / hkHSI / usAAPL）")
        << bad;
  }
  // Codes are checked in list order and the first problem is reported. Here bad comes before the
  // second usAAPL; in the next call the repeat comes first.
  EXPECT_EQ(check_stock_codes({"usAAPL", "bad", "usAAPL"}).error().message,
            "代码「bad」无效（格式如 sh600519 / sz000001 / hkHSI / usAAPL）");
  EXPECT_EQ(check_stock_codes({"usAAPL", "usAAPL", "bad"}).error().message, "代码「usAAPL」重复");
}

TEST(StockFetch, QuoteAddressEncodesStrayBytes) {
  // The commas between codes are separators and stay as they are.
  EXPECT_EQ(stock_quote_url("https://q.example", {"sh000001", "hkHSI", "usAAPL", "usNVDA"}),
            "https://q.example/q=sh000001,hkHSI,usAAPL,usNVDA");
  // Inside a code the slash, question mark, space, comma and hash are percent-encoded, so a code
  // cannot change the path, start a query or pass for two codes.
  EXPECT_EQ(stock_quote_url("https://q.example", {"sh1/../x?y", "a b,#"}),
            "https://q.example/q=sh1%2F..%2Fx%3Fy,a%20b%2C%23");
}

}  // namespace
