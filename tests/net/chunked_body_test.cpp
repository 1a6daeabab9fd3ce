/*
 * Runs a table of chunked bodies through ChunkedBody and checks that the result does not depend on
 * how the bytes arrive. feed plays the connection's reader and gathers the decoded body, the error
 * and the bytes not taken into an Outcome, which expect_outcome holds against the table row. Each
 * row is fed whole, cut in two at each offset, and one byte at a time.
 */
#include "net/chunked_body.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <string>
#include <vector>

using namespace bv::detail;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// 16 is 10 in hex, so the row with size 10 just fits, while 11 is refused from its size line,
// before any data has come.
constexpr std::size_t kBodyLimit = 16;
// Also bounds the trailer fields together: a line such as "A: 0123456789" is 15 bytes with its
// CRLF, so one fits in 32 and three do not.
constexpr std::size_t kLineLimit = 32;

struct Outcome {
  std::string body;
  error_code ec;
  bool done = false;
  std::string left;  // bytes given and not taken
};

// Feeds `pieces` one after another as a reader would: what the decoder does
// not take stays in front of the next piece. Nothing is fed once it is done
// or has failed.
Outcome feed(const std::vector<std::string>& pieces) {
  Outcome o;
  ChunkedBody decoder(o.body, kBodyLimit, kLineLimit);
  for (const std::string& piece : pieces) {
    o.left += piece;
    // put returns how many bytes it took from the front, and just those are erased; the call is
    // over before erase changes the string it read.
    if (!o.ec && !decoder.done()) o.left.erase(0, decoder.put(o.left, o.ec));
  }
  o.done = decoder.done();
  return o;
}

struct Case {
  std::string name;
  std::string in;
  error_code ec{};      // none: decodes to `body`
  std::string body{};   // when decoded
  bool done = true;     // when no error: the body is complete
  std::string after{};  // the bytes behind the body, never taken
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", {}, "hello"},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n0\r\n\r\n", {}, "abcdef"},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", {}, "0123456789"},
      {"lower-case hex", "f\r\n0123456789abcde\r\n0\r\n\r\n", {}, "0123456789abcde"},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", {}, "hello"},
      {"extensions", "3;a=b\r\nabc\r\n2 ; x ; y=\"q\\\"\"\r\nde\r\n0;last\r\n\r\n", {}, "abcde"},
      {"trailer fields and folding", "1\r\nx\r\n0\r\nX-T: 1\r\n folded\r\nY:\r\n\r\n", {}, "x"},
      {"bytes behind the body stay", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", {}, "x", true, "GET / HTTP/1.1\r\n"},
      {"exactly the body limit", "10\r\n0123456789abcdef\r\n0\r\n\r\n", {}, "0123456789abcdef"},
      {"not yet complete", "5\r\nhel", {}, "hel", false},
      {"no size", "zz\r\n", http::error::bad_chunk},
      {"empty size line", "\r\n", http::error::bad_chunk},
      {"data not ended by CRLF", "5\r\nhelloX\r\n0\r\n\r\n", http::error::bad_chunk},
      {"data ended by CR and another byte", "5\r\nhello\rX0\r\n\r\n", http::error::bad_chunk},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", http::error::bad_line_ending},
      {"control byte in the size line", "5\x01\r\nhello\r\n0\r\n\r\n", http::error::bad_line_ending},
      {"bare CR in the size line", "5\rx\r\nhello\r\n0\r\n\r\n", http::error::bad_line_ending},
      {"extension without a name", "5;\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension},
      {"unclosed quoted extension", "5;a=\"x\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension},
      {"junk after the size", "5 x\r\nhello\r\n0\r\n\r\n", http::error::bad_chunk_extension},
      {"over the body limit in one chunk", "11\r\n", http::error::body_limit},
      {"over the body limit in all", "9\r\n123456789\r\n8\r\n", http::error::body_limit},
      {"size past 64 bits", "10000000000000000\r\n", http::error::body_limit},
      {"size line over the line limit", "5;" + std::string(40, 'a') + "\r\n", http::error::bad_chunk},
      {"trailer line that is no field", "1\r\nx\r\n0\r\nno colon here\r\n\r\n", http::error::bad_field},
      {"trailer that starts folded", "1\r\nx\r\n0\r\n folded\r\n\r\n", http::error::bad_field},
      {"trailer name that is no token", "1\r\nx\r\n0\r\nX Y: 1\r\n\r\n", http::error::bad_field},
      {"trailers over the line limit", "1\r\nx\r\n0\r\nA: 0123456789\r\nB: 0123456789\r\nC: 0123456789\r\n\r\n",
       http::error::header_limit},
  };
  return all;
}

void expect_outcome(const Case& c, const Outcome& o) {
  EXPECT_EQ(o.ec, c.ec) << o.ec.message();
  // What was decoded before an error is not compared; the error itself has to be the same for each
  // way of splitting.
  if (c.ec) return;
  EXPECT_EQ(o.body, c.body);
  EXPECT_EQ(o.done, c.done);
  // Bytes behind the body may come in pieces fed after the decoder was done; feed still adds them
  // to left, so they must show up here unchanged.
  if (c.done) {
    EXPECT_EQ(o.left, c.after);
  }
}

}  // namespace

TEST(ChunkedBody, DecodesOrRefusesAlikeWhereverTheBytesAreSplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_outcome(c, feed({c.in}));
    // Running up to and including the size adds the cuts that leave one piece empty: the 15 bytes
    // of "one chunk" give 16 splits.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      SCOPED_TRACE("split at " + std::to_string(cut));
      expect_outcome(c, feed({c.in.substr(0, cut), c.in.substr(cut)}));
    }
  }
}

TEST(ChunkedBody, DecodesOrRefusesAlikeByteByByte) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bytes;
    // Every CR is parted from its LF this way, so the decoder has to carry a half-seen line end
    // across calls.
    for (char ch : c.in) bytes.emplace_back(1, ch);
    expect_outcome(c, feed(bytes));
  }
}
