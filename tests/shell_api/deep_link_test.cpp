#include <gtest/gtest.h>

#include "shell_api/deep_link.hpp"

using namespace bv;

namespace {

TEST(DeepLink, PanelRouteCheck) {
  EXPECT_TRUE(is_valid_panel_route("#pair"));
  EXPECT_TRUE(is_valid_panel_route("#store?import=weather-pack&kind=screen"));
  EXPECT_TRUE(is_valid_panel_route("#A/b_c=d"));
  // The limit counts the hash sign: with 127 letters the route is 128 bytes long and still passes.
  EXPECT_TRUE(is_valid_panel_route("#" + std::string(127, 'a')));
  EXPECT_FALSE(is_valid_panel_route("#" + std::string(128, 'a')));  // 129 bytes
  // Percent signs, dots, colons and non-ASCII bytes are refused, so a route can never carry an
  // escape sequence.
  for (const char* bad : {"", "pair", "#a b", "#a%20", "#a.b", "#a:b", "#caf\xc3\xa9"})
    EXPECT_FALSE(is_valid_panel_route(bad)) << bad;
}

TEST(DeepLink, LinksToRoutes) {
  struct Case {
    const char* link;
    std::optional<std::string> route;
  };
  const std::optional<std::string> none;
  // One bad part refuses the whole link, be it an unlisted key, an unknown kind or, on a page
  // link, even an empty query. Precedence differs by host: with import=aaa and slug=bbb, store
  // takes aaa while import takes bbb. A slug in the path of an import link may not be joined by a
  // different one in the query. For open, a repeated route takes its last value, and hash wins
  // over route. The hash value is percent-decoded first, so %23pair becomes #pair.
  const Case cases[] = {
      // page links
      {"brimvale://settings", "#settings"},
      {"brimvale://settings/", "#settings"},
      {"brimvale://settings#ignored", "#settings"},
      {"brimvale://settings?x=1", none},
      {"brimvale://settings?", none},
      {"brimvale://Settings", none},
      {"brimvale://settings/more", none},
      {"brimvale://settings:abc", none},
      {"brimvale://a-very-long-page-name-that-is-over-forty-chars", none},
      // store
      {"brimvale://store?import=weather-pack&kind=screen", "#store?import=weather-pack&kind=screen"},
      {"brimvale://store", "#store"},
      {"brimvale://store?kind=screen", none},
      {"brimvale://store?slug=ab", none},
      {"brimvale://store?import=aaa&slug=bbb", "#store?import=aaa"},
      {"brimvale://store?import=aaa&kind=", "#store?import=aaa"},
      {"brimvale://store?import=aaa&kind=Screen", none},
      {"brimvale://store?import=weather+pack", none},
      {"brimvale://store?route=pair", none},
      // import
      {"brimvale://import?import=aaa&slug=bbb", "#store?import=bbb"},
      {"brimvale://import/weather-pack?kind=template", "#store?import=weather-pack&kind=template"},
      {"brimvale://import/weather-pack?slug=other", none},
      {"brimvale://import/./weather-pack/", "#store?import=weather-pack"},
      {"brimvale://import?slug=aaa&route=x&hash=y", "#store?import=aaa"},
      {"brimvale://import", none},
      // open
      {"brimvale://open?route=pair", "#pair"},
      {"brimvale://open?route=pair&route=settings", "#settings"},
      {"brimvale://open?route=pair&kind=screen", none},
      {"brimvale://open?route=store&slug=weather-pack", "#store?import=weather-pack"},
      {"brimvale://open?route=settings&slug=weather-pack", none},
      {"brimvale://open?route=Pair", none},
      {"brimvale://open#settings", "#settings"},
      {"brimvale://open", none},
      {"brimvale://open?hash=%23pair", "#pair"},
      {"brimvale://open?hash=%23pair&route=settings", "#pair"},
      {"brimvale://open?hash=pair", none},
      {"brimvale://open/x?route=pair", none},
      // unlisted keys
      {"brimvale://open?route=pair&utm_source=mail", none},
      {"brimvale://store?import=aaa&utm_source=mail", none},
      {"brimvale://import/aaa?utm_source=mail", none},
      // spelling of the link itself
      {"  brimvale://settings \n", "#settings"},
      {"BRIMVALE://settings", "#settings"},
      {"brimvale:pair", none},
      {"brimvale:///pair", none},
      {"https://settings", none},
      {"", none},
  };
  for (const Case& c : cases) EXPECT_EQ(handle_deep_link(c.link), c.route) << c.link;
}

TEST(DeepLink, StoreImportRoute) {
  EXPECT_EQ(store_import_route("abc", std::nullopt), "#store?import=abc");
  EXPECT_EQ(store_import_route("abc", std::string("template")), "#store?import=abc&kind=template");
  // Slugs of two and of 41 characters are both refused, while three are enough.
  EXPECT_EQ(store_import_route("ab", std::nullopt), std::nullopt);
  EXPECT_EQ(store_import_route(std::string(41, 'a'), std::nullopt), std::nullopt);
  EXPECT_EQ(store_import_route("ABC", std::nullopt), std::nullopt);
  // An unknown kind refuses the import; it is not dropped to leave a route without a kind.
  EXPECT_EQ(store_import_route("abc", std::string("widget")), std::nullopt);
}

TEST(DeepLink, FirstRouteAmongArguments) {
  // The bare open link yields no route, so the search goes on to the next argument: the first
  // route wins, not the first link.
  EXPECT_EQ(first_deep_link_route({"--verbose", "brimvale://open", "brimvale://pair", "brimvale://settings"}), "#pair");
  EXPECT_EQ(first_deep_link_route({"x"}), std::nullopt);
  EXPECT_EQ(first_deep_link_route({}), std::nullopt);
}

TEST(DeepLink, ExternalAndLoopbackAddresses) {
  struct Case {
    const char* url;
    bool external;
    bool loopback;
  };
  const Case cases[] = {
      {"https://example.com/docs", true, false},      {"http://example.com", true, false},
      {"http://127.0.0.1:9999/x", false, true},       {"http://localhost/", false, true},
      {"HTTP://LOCALHOST:28420/#pair", false, true},  {"https://127.0.0.1/", false, true},
      {"http://user@127.0.0.1/", false, true},        {"http://", true, false},
      {"http://[::1]:28420/", true, false},           {"http://127.0.0.1.example.com/", true, false},
      {"http://example.com#@127.0.0.1", true, false}, {"http://example.com\\@127.0.0.1/", true, false},
      {"mailto:someone@example.com", false, false},   {"file:///etc/passwd", false, false},
      {"brimvale://settings", false, false},          {"about:blank", false, false},
  };
  for (const Case& c : cases) {
    // The two answers are not opposites: for mailto, file and about addresses both are false.
    EXPECT_EQ(is_external_web_url(c.url), c.external) << c.url;
    EXPECT_EQ(is_loopback_page_url(c.url), c.loopback) << c.url;
  }
}

}  // namespace
