/*
 * Follows news from raw text to the JSON payload, without any network access. Text cleaning, tag
 * extraction and date parsing come first, then the feed parser and the per-source builders that
 * turn replies into NewsItem lists. Those lists are merged into one outcome, the cache records
 * outcomes over time, and the payload is built from cache and settings together. The last test
 * covers the settings checks, where an empty string stands for an accepted configuration.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"
#include "support/json_parse.hpp"
#include "widgets/news.hpp"

using namespace bv;
using json::Json;
using test::parse;

namespace {

TEST(NewsText, CleanText) {
  EXPECT_EQ(clean_text("  a\n\tb  "), "a b");
  // The ideographic space and the no-break space count as white space, so the run of two becomes
  // one ASCII space.
  EXPECT_EQ(clean_text("a\u3000\u00A0b"), "a b");
  EXPECT_EQ(clean_text(" \n "), "");
  std::string han200, han120;
  for (int k = 0; k < 200; ++k) han200 += "新";
  for (int k = 0; k < 120; ++k) han120 += "新";
  // The limit is 120 characters, not bytes: each of these takes three bytes in UTF-8, so 360 bytes
  // remain.
  EXPECT_EQ(clean_text(han200), han120);
  // White space is trimmed before the cut, so a space that lands on position 120 stays at the end.
  EXPECT_EQ(clean_text(std::string(119, 'a') + " bc"), std::string(119, 'a') + " ");
}

// Separates an element that is there but empty, which gives "", from one that has no text to give
// (self-closed, unclosed or absent), which gives nullopt. Entities are decoded on top of earlier
// results: &amp;lt; becomes &lt; and then <. An entity outside the known set, such as &nbsp;,
// stays as written, and inner markup is kept as text.
TEST(NewsText, ExtractTagText) {
  struct Case {
    const char* block;
    const char* tag;
    std::optional<std::string> want;
  } cases[] = {
      {"<title><![CDATA[A &amp; B]]></title>", "title", "A & B"},
      {"<title>&amp;lt;b&amp;gt;</title>", "title", "<b>"},
      {"<title type=\"html\">X</title>", "title", "X"},
      {"<title>&lt;![CDATA[Y]]&gt;</title>", "title", "Y"},
      {"<title>&quot;q&quot; &apos;a&#39;&#x27; &nbsp;</title>", "title", "\"q\" 'a'' &nbsp;"},
      {"<title>  two\n lines </title>", "title", "two lines"},
      {"<titles>S</titles></title>", "title", "S</titles>"},
      {"<link href=\"x\"/>", "link", std::nullopt},
      {"<title>unclosed", "title", std::nullopt},
      {"no tag", "title", std::nullopt},
      {"<title></title>", "title", ""},
      {"<title><b>bold</b></title>", "title", "<b>bold</b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_tag_text(c.block, c.tag), c.want) << c.block;
}

TEST(NewsText, Rfc3339) {
  EXPECT_EQ(parse_rfc3339("2025-03-03T00:00:00Z"), 1740960000);
  // The offset is subtracted: 08:00 at +08:00 is midnight UTC, the same instant as the line above.
  EXPECT_EQ(parse_rfc3339("2025-03-03 08:00:00+08:00"), 1740960000);
  // Lower-case t and z are accepted, and the fraction of a second is dropped.
  EXPECT_EQ(parse_rfc3339("2025-03-03t00:00:00.123z"), 1740960000);
  // A time without an offset names no definite instant, so it is refused rather than taken as UTC.
  EXPECT_FALSE(parse_rfc3339("2025-03-03T00:00:00"));
  // The day is checked against the month, so it does not roll over into March.
  EXPECT_FALSE(parse_rfc3339("2025-02-30T00:00:00Z"));
  EXPECT_FALSE(parse_rfc3339("yesterday"));
}

TEST(NewsFeed, RssItems) {
  std::string rss = "<rss><channel><title>Feed</title>";
  // Twice as many items as the parser keeps, so the cap of 15 shows. The channel's own title must
  // not turn up as an item.
  for (int k = 0; k < 30; ++k)
    rss += "<item><title>T" + std::to_string(k) + "</title><link>https://e.example/" + std::to_string(k) +
           "</link></item>";
  rss += "</channel></rss>";
  auto items = parse_feed_body(rss, "custom-technews", "Tech News", "https://feed.example/rss");
  ASSERT_EQ(items.size(), 15u);
  // Ids count from 0 and ranks from 1, so the last of 15 items has id 14 and rank 15.
  EXPECT_EQ(items[0].id, "custom-technews-0");
  EXPECT_EQ(items[14].id, "custom-technews-14");
  EXPECT_EQ(items[14].rank, 15u);
  EXPECT_EQ(items[3].url, "https://e.example/3");
  EXPECT_EQ(items[3].source, "Tech News");
  // Compares the whole text to pin the key order, and that a missing heat is written as "" while a
  // missing date is null.
  EXPECT_EQ(json::write(news_item_json(items[0])),
            R"({"id":"custom-technews-0","source":"Tech News","sourceKey":"custom-technews","rank":1,"title":"T0",)"
            R"("heat":"","url":"https://e.example/0","publishedAt":null})");

  auto skipped = parse_feed_body("<item><link>https://a</link></item><item><title>B</title><link>ftp://x</link></item>",
                                 "k", "n", "https://feed");
  // The item without a title is dropped and does not use up a number: B is second in the feed but
  // gets k-0. JSON feeds differ, as their ids keep the original position. A link that is not a web
  // address is replaced by the feed's own.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].id, "k-0");
  EXPECT_EQ(skipped[0].url, "https://feed");
}

TEST(NewsFeed, AtomEntries) {
  // Atom keeps the address in the href attribute instead of in the element text. Both quote styles
  // work, spaces around the address are trimmed, and an entry without a link falls back to the
  // feed address.
  auto items = parse_feed_body(
      "<feed><title>F</title><entry><title type='text'>A</title><link rel='alternate' href=' https://a.example/1 '/>"
      "</entry><entry><title>B</title><link href=\"https://b\"></link></entry><entry><title>C</title></entry></feed>",
      "k", "n", "https://feed");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].url, "https://a.example/1");
  EXPECT_EQ(items[1].url, "https://b");
  EXPECT_EQ(items[2].url, "https://feed");
}

TEST(NewsFeed, JsonFeeds) {
  // A bare array is accepted as the entry list; name stands in for a missing title and points
  // supply the heat.
  auto one = parse_feed_body(R"([{"name":"A","points":7}])", "k", "n", "https://feed");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].title, "A");
  EXPECT_EQ(one[0].heat, "▲7");
  EXPECT_EQ(one[0].url, "https://feed");

  // items is an object here, so the search goes on to the array under data. The negative score is
  // passed over and the heat comes from replies.
  auto data = parse_feed_body(
      R"({"items":{"x":1},"data":[{"title":"D","links":{"original":"https://o"},"score":-1,"replies":3,"publishedAt":"2025-03-03T00:00:00Z"}]})",
      "k", "n", "https://feed");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].url, "https://o");
  EXPECT_EQ(data[0].heat, "▲3");
  EXPECT_EQ(data[0].publishedAt, 1740960000);

  // Positions count skipped elements, and only the first 15 are looked at.
  std::string arr = R"([{"x":1})";
  // Adds elements 1 to 19, which makes 20 with the untitled element 0.
  for (int k = 1; k < 20; ++k) arr += R"(,{"title":"E)" + std::to_string(k) + R"(","created_at_i":5})";
  arr += "]";
  auto fifteen = parse_feed_body(arr, "k", "n", "https://feed");
  // Elements 0 to 14 are looked at and element 0 has no title, which leaves 14. The first one kept
  // is element 1, hence k-1 with rank 2.
  ASSERT_EQ(fifteen.size(), 14u);
  EXPECT_EQ(fifteen[0].id, "k-1");
  EXPECT_EQ(fifteen[0].rank, 2u);
  EXPECT_EQ(fifteen.back().id, "k-14");
  EXPECT_EQ(fifteen[0].publishedAt, 5);

  // JSON without an entry array is read as RSS; an array of unusable entries is not.
  EXPECT_TRUE(parse_feed_body(R"({"title":"<item><title>x</title></item>"})", "k", "n", "u").size() == 1);
  // One item comes out whichever way this body is read; the next line is the one that tells the
  // two readings apart.
  EXPECT_TRUE(parse_feed_body(R"([{"title":"<item><title>x</title></item>"}])", "k", "n", "u").size() == 1);
  // Read as RSS, the embedded markup would give one item. The empty result shows that finding an
  // array rules out the RSS reading.
  EXPECT_TRUE(parse_feed_body(R"([{"x":"<item><title>x</title></item>"}])", "k", "n", "u").empty());
  EXPECT_TRUE(parse_feed_body("plain text", "k", "n", "u").empty());
}

TEST(NewsFeed, CustomFeedKey) {
  // Spaces are dropped and letters lowered. A name made up of Han characters adds nothing to the
  // prefix.
  EXPECT_EQ(custom_feed_key(" Tech News "), "custom-technews");
  EXPECT_EQ(custom_feed_key("科技"), "custom-");
}

TEST(NewsSources, EntryBuilders) {
  // Replaces the home addresses so that the fallback links below can be told from links found in
  // the entries.
  WidgetEndpoints ep;
  ep.news_hn_home = "https://hn.example/";
  ep.news_v2ex_home = "https://v2.example/";
  ep.news_aihot_home = "https://ai.example/";
  auto hn = builtin_source_items(
      "hn",
      parse(
          R"({"hits":[{"title":" A ","objectID":"42","points":5,"created_at_i":9},{"title":"B","url":"https://b"},{"title":""},{"title":"D","objectID":""}]})"),
      ep);
  // The entry with the empty title is dropped, but the positions of the others stay: D is fourth,
  // so it has rank 4 and, as its objectID is empty, the id hn-3. An entry without its own url
  // links to the item page when it has an objectID and to the home page otherwise.
  ASSERT_EQ(hn.size(), 3u);
  EXPECT_EQ(hn[0].id, "hn-42");
  EXPECT_EQ(hn[0].url, "https://hn.example/item?id=42");
  EXPECT_EQ(hn[0].heat, "▲5");
  EXPECT_EQ(hn[0].publishedAt, 9);
  EXPECT_EQ(hn[1].id, "hn-1");
  EXPECT_EQ(hn[1].url, "https://b");
  EXPECT_EQ(hn[2].id, "hn-3");
  EXPECT_EQ(hn[2].rank, 4u);
  EXPECT_EQ(hn[2].url, "https://hn.example/");

  auto v2 = builtin_source_items(
      "v2ex",
      parse(R"([{"title":"a","id":1,"replies":3,"url":""},{"title":"b","id":2},{"title":"c","id":"x","created":7}])"),
      ep);
  ASSERT_EQ(v2.size(), 3u);
  EXPECT_EQ(v2[0].heat, "3评");
  // An url that is present but empty is kept; the home page stands in just where the field is
  // absent, as in the next entry.
  EXPECT_EQ(v2[0].url, "");
  EXPECT_EQ(v2[1].url, "https://v2.example/");
  // The id x is not a number, so the position 2 takes its place.
  EXPECT_EQ(v2[2].id, "v2ex-2");
  EXPECT_EQ(v2[2].rank, 3u);
  EXPECT_EQ(v2[2].publishedAt, 7);

  auto ai = builtin_source_items(
      "aihot",
      parse(
          R"({"items":[{"title":"a","id":"","rank":9,"signalCount":4,"score":8,"links":{"original":"https://o"},"latestAt":"2025-03-03T00:00:00Z"},{"title":"b","rank":-1,"links":{"aihot":"https://h","original":"https://o"}}]})"),
      ep);
  ASSERT_EQ(ai.size(), 2u);
  // Unlike for hn, an empty id string is used as it is; the position replaces an absent id, as in
  // aihot-1 below.
  EXPECT_EQ(ai[0].id, "aihot-");
  EXPECT_EQ(ai[0].rank, 9u);
  // signalCount 4 is preferred to score 8 for the heat.
  EXPECT_EQ(ai[0].heat, "▲4");
  EXPECT_EQ(ai[0].url, "https://o");
  EXPECT_EQ(ai[0].publishedAt, 1740960000);
  EXPECT_EQ(ai[1].id, "aihot-1");
  // The rank in the reply is used when valid, like the 9 above; -1 is not, so the entry gets its
  // position plus one.
  EXPECT_EQ(ai[1].rank, 2u);
  // The links.aihot address wins over links.original when both are given.
  EXPECT_EQ(ai[1].url, "https://h");

  auto sel = builtin_source_items("aihot_selected", parse(R"({"items":[{"title":"s","id":"q","score":88}]})"), ep);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].id, "aihot-sel-q");
  EXPECT_EQ(sel[0].heat, "88分");
  EXPECT_EQ(sel[0].source, "AIHOT精选");
  EXPECT_EQ(sel[0].url, "https://ai.example/");
  // hits must be an array; an object in its place gives no items instead of an error, and so does
  // an unknown source name.
  EXPECT_TRUE(builtin_source_items("hn", parse(R"({"hits":{}})"), ep).empty());
  EXPECT_TRUE(builtin_source_items("reddit", parse("[]"), ep).empty());
}

// Builds n items titled "HN 1", "HN 2" and so on. Source name and number make the titles distinct,
// so the merge drops none of them as duplicates.
std::vector<NewsItem> list(std::string source, int n) {
  std::vector<NewsItem> out;
  for (int k = 1; k <= n; ++k)
    out.push_back(
        NewsItem{source + std::to_string(k), source, source, 1, source + " " + std::to_string(k), "", "", {}});
  return out;
}

TEST(NewsMerge, InterleavesDeduplicatesAndCaps) {
  // The lists are taken in turn, one item from each per round: with three lists, index 3 is the
  // second item of the first list.
  auto m = merge_news_lists({list("HN", 15), list("V2EX", 15), list("AIHOT", 15)}, {}, 20);
  ASSERT_TRUE(m.success);
  ASSERT_EQ(m.items.size(), 20u);
  EXPECT_EQ(m.items[0].title, "HN 1");
  EXPECT_EQ(m.items[1].title, "V2EX 1");
  EXPECT_EQ(m.items[3].title, "HN 2");
  EXPECT_FALSE(m.text);
  // The requested maximum is clamped to 5 to 40: 3 is raised to 5 here, and 100 is lowered to 40
  // below.
  EXPECT_EQ(merge_news_lists({list("A", 15)}, {}, 3).items.size(), 5u);
  EXPECT_EQ(merge_news_lists({list("A", 30), list("B", 30)}, {}, 100).items.size(), 40u);

  std::vector<NewsItem> a = {NewsItem{"a", "A", "a", 1, "Hello World", "", "", {}}};
  std::vector<NewsItem> b = {NewsItem{"b", "B", "b", 1, "hello world", "", "", {}},
                             NewsItem{"c", "B", "b", 2, "ÄBC", "", "", {}}};
  std::vector<NewsItem> c = {NewsItem{"d", "C", "c", 1, "äBC", "", "", {}}};
  auto d = merge_news_lists({a, b, c}, {"v2ex: 请求超时"}, 20);
  // Titles are compared with ASCII letters folded. Hello World and hello world are therefore one
  // item, the first one met, while Ä and ä stay different: four items go in and three come out.
  ASSERT_EQ(d.items.size(), 3u);
  EXPECT_EQ(d.items[0].id, "a");
  // Some items arrived, so the merge still succeeds and the text just reports the source that
  // failed.
  EXPECT_EQ(d.text, "部分源异常：v2ex: 请求超时");

  // With no items at all the merge fails, and its text joins the errors or falls back to a general
  // message.
  auto fail = merge_news_lists({}, {"hn: HTTP 503", "x 无数据"}, 20);
  EXPECT_FALSE(fail.success);
  EXPECT_EQ(fail.text, "hn: HTTP 503；x 无数据");
  EXPECT_EQ(merge_news_lists({}, {}, 20).text, "暂无热点新闻");
}

TEST(NewsCache, Payload) {
  NewsCache cache;
  NewsConfig config;
  // An untouched cache counts as stale and gives a general reason; the other values are the
  // defaults of NewsConfig.
  EXPECT_EQ(json::write(news_items_json(cache, config)),
            R"({"items":[],"mode":"marquee","speed":"normal","rotateSecs":8,"sources":["aihot","hn","v2ex"],)"
            R"("observedAt":null,"stale":true,"reason":"暂无数据"})");
  record_news_attempt(cache, NewsOutcome{false, {}, "hn: HTTP 503"}, 10);
  auto first = news_items_json(cache, config);
  EXPECT_EQ(first["reason"], "hn: HTTP 503");
  EXPECT_EQ(first["stale"], true);
  record_news_attempt(cache, NewsOutcome{true, list("HN", 2), std::nullopt}, 20);
  record_news_attempt(cache, NewsOutcome{false, {}, "hn: 请求超时"}, 30);
  auto later = news_items_json(cache, config);
  // The failure at 30 keeps the two items and their time of 20, so the widget still has something
  // to show, marked stale and with the new reason.
  EXPECT_EQ(later["items"].size(), 2u);
  EXPECT_EQ(later["observedAt"], 20);
  EXPECT_EQ(later["stale"], true);
  EXPECT_EQ(later["reason"], "hn: 请求超时");
  record_news_attempt(cache, NewsOutcome{false, {}, "x"}, 40);
  // The failure and the success share second 40. The success came later and must clear both the
  // stale mark and the reason.
  record_news_attempt(cache, NewsOutcome{true, list("HN", 1), std::nullopt}, 40);
  EXPECT_EQ(news_items_json(cache, config)["stale"], false);
  EXPECT_EQ(news_items_json(cache, config)["reason"], nullptr);
}

TEST(NewsSettings, Checks) {
  // Starts from the defaults, which pass, so a case changes just what it tests and any message
  // comes from that change.
  auto check = [](auto change) {
    NewsConfig c;
    change(c);
    return check_news_config(c).value_or("");
  };
  std::string han16;
  // 16 characters but 48 bytes, so a limit counted in bytes would refuse a valid name.
  for (int k = 0; k < 16; ++k) han16 += "新";
  struct Case {
    const char* what;
    std::function<void(NewsConfig&)> change;
    std::string want;
  } cases[] = {
      {"defaults", [](NewsConfig&) {}, ""},
      {"unknown source",
       [](NewsConfig& c) {
         // Source names are matched exactly; the upper-case HN is not known.
         c.sources = {"hn", "HN"};
       },
       "不支持的新闻源「HN」（可选：aihot / aihot_selected / hn / v2ex）"},
      {"twice",
       [](NewsConfig& c) {
         c.sources = {"hn", "hn"};
       },
       "新闻源「hn」重复"},
      {"five feeds",
       [](NewsConfig& c) {
         // The names are blank too, but the number of feeds is checked first and decides the
         // message.
         c.customFeeds.assign(5, {"", ""});
       },
       "自定义订阅源最多 4 个"},
      {"16 chars",
       [&](NewsConfig& c) {
         c.customFeeds = {{han16, "https://x"}};
       },
       ""},
      {"17 chars",
       [&](NewsConfig& c) {
         c.customFeeds = {{han16 + "新", "https://x"}};
       },
       "自定义源名称需为 1 ~ 16 个有效字符"},
      {"blank name",
       [](NewsConfig& c) {
         c.customFeeds = {{"  ", "https://x"}};
       },
       "自定义源名称需为 1 ~ 16 个有效字符"},
      {"inner tab",
       [](NewsConfig& c) {
         c.customFeeds = {{"a\tb", "https://x"}};
       },
       "自定义源名称需为 1 ~ 16 个有效字符"},
      {"outer tabs",
       [](NewsConfig& c) {
         // Names are trimmed before the check for control characters, so tabs at the ends pass
         // while the inner tab above does not.
         c.customFeeds = {{"\tab\t", "https://x"}};
       },
       ""},
      {"localhost http",
       [](NewsConfig& c) {
         c.customFeeds = {{"a", " http://localhost:8080/f "}};
       },
       ""},
      {"other http",
       [](NewsConfig& c) {
         // Plain http is accepted for the local machine alone. The message quotes the name after
         // trimming.
         c.customFeeds = {{" a ", "http://example.com/f"}};
       },
       "自定义源「a」地址无效（仅允许 https:// 或本机地址）"},
      {"nothing", [](NewsConfig& c) { c.sources.clear(); }, "请至少启用一个新闻源或自定义订阅源"},
      {"feed only",
       [](NewsConfig& c) {
         // A custom feed alone is enough; built-in sources are not required.
         c.sources.clear();
         c.customFeeds = {{"a", "https://x"}};
       },
       ""},
      {"mode", [](NewsConfig& c) { c.mode = "scroll"; }, "展示模式必须是 marquee 或 carousel"},
      {"speed", [](NewsConfig& c) { c.speed = "Fast"; }, "滚动速度必须是 slow、normal 或 fast"},
      {"rotate 3", [](NewsConfig& c) { c.rotateSecs = 3; }, "轮播间隔需在 4 ~ 30 秒之间"},
      {"rotate 31", [](NewsConfig& c) { c.rotateSecs = 31; }, "轮播间隔需在 4 ~ 30 秒之间"},
      {"rotate 4 and 30",
       [](NewsConfig& c) {
         // 30 is the top of its range and 5 the bottom of the other; both ends are allowed.
         c.rotateSecs = 30;
         c.maxItems = 5;
       },
       ""},
      {"max 41", [](NewsConfig& c) { c.maxItems = 41; }, "条数上限需在 5 ~ 40 之间"},
      {"max 4", [](NewsConfig& c) { c.maxItems = 4; }, "条数上限需在 5 ~ 40 之间"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.change), c.want) << c.what;
}

}  // namespace
