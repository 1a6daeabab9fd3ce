#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "server/router/router.hpp"

namespace bv {
namespace {

// A route cannot be written without saying where it runs.
static_assert(!std::is_constructible_v<RouteMethod, std::string, RouteHandler>);
static_assert(!std::is_constructible_v<RouteMethod, std::string, RouteHandler, QuickHandler>);
static_assert(!std::is_default_constructible_v<RouteMethod>);

TEST(RouteTable, EveryMethodNamesAThreadThatFitsIt) {
  for (const Route& route : route_table()) {
    ASSERT_FALSE(route.methods.empty()) << route.pattern;
    for (const RouteMethod& m : route.methods) {
      const std::string what = m.method + " " + route.pattern;
      if (m.thread == RouteThread::Awaitable) {
        EXPECT_TRUE(m.async_handler) << what;
        EXPECT_FALSE(m.handler) << what;
      } else {
        EXPECT_TRUE(m.handler) << what;
        EXPECT_FALSE(m.async_handler) << what;
      }
      // A cached answer stands in for a fetch only.
      if (m.quick) {
        EXPECT_EQ(m.thread, RouteThread::Fetch) << what;
      }
      // Every write saves to disk: never on a network loop.
      if (is_write_method(m.method)) {
        EXPECT_NE(m.thread, RouteThread::Loop) << what;
      }
    }
  }
}

}  // namespace
}  // namespace bv
