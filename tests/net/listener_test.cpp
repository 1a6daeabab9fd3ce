#include "net/listener.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace bv::detail;

TEST(RemoteConnectionCount, HoldsEachAddressAndAllToTheirLimits) {
  RemoteConnectionCount count(2, 3);
  EXPECT_TRUE(count.acquire("10.0.0.1"));
  EXPECT_TRUE(count.acquire("10.0.0.1"));
  EXPECT_FALSE(count.acquire("10.0.0.1"));  // the address is at its limit
  EXPECT_EQ(count.from("10.0.0.1"), 2u);
  EXPECT_TRUE(count.acquire("10.0.0.2"));
  EXPECT_FALSE(count.acquire("10.0.0.3"));  // all are at the limit
  EXPECT_EQ(count.from("10.0.0.3"), 0u);
  EXPECT_EQ(count.total(), 3u);

  count.release("10.0.0.1");
  EXPECT_EQ(count.from("10.0.0.1"), 1u);
  EXPECT_TRUE(count.acquire("10.0.0.3"));  // room again in all
  EXPECT_FALSE(count.acquire("10.0.0.4"));
  count.release("10.0.0.2");
  EXPECT_TRUE(count.acquire("10.0.0.1"));  // and for the address
  EXPECT_EQ(count.from("10.0.0.1"), 2u);
  EXPECT_EQ(count.total(), 3u);
}

TEST(RemoteConnectionCount, ReleasingAllLeavesNothingCounted) {
  RemoteConnectionCount count(1, 10);
  EXPECT_TRUE(count.acquire(""));  // a peer that could not be named
  EXPECT_FALSE(count.acquire(""));
  count.release("");
  count.release("");          // nothing is counted for it any more
  count.release("10.9.9.9");  // never let in
  EXPECT_EQ(count.total(), 0u);
  EXPECT_EQ(count.from(""), 0u);
  EXPECT_TRUE(count.acquire(""));
  EXPECT_EQ(count.total(), 1u);
}
