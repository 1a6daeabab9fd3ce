#include <gtest/gtest.h>

#include <string>

#include "support/child_runs.hpp"

using namespace bv;
using test::run_child;

// The caller sees every byte of both streams as it is read, however little
// of it the result keeps.
TEST(ChildOutput, PiecesReachTheCallerAsTheyAreRead) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' o; printf err >&2"};
  spec.output_cap = 10;
  std::string out, err;
  spec.on_output = [&](ChildStream which, std::string_view bytes) {
    (which == ChildStream::Out ? out : err).append(bytes);
  };
  Result<ChildResult> r = run_child(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out, std::string(300000, 'o'));
  EXPECT_EQ(err, "err");
  EXPECT_EQ(r->out, std::string(10, 'o'));
  EXPECT_TRUE(r->out_truncated);
}
