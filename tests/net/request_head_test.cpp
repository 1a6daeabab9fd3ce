#include "net/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

using namespace bv;
using namespace bv::detail;
namespace http = boost::beast::http;

namespace {

// The head as the server's parser reads it.
struct Parsed {
  explicit Parsed(const std::string& head) {
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    ok = parser.is_header_done() && (!ec || ec == http::error::need_more);
  }
  http::request_parser<http::empty_body> parser;
  bool ok = false;
};

}  // namespace

TEST(RequestHead, RefusesHostFaultsAndCodingsItCannotFrame) {
  struct Case {
    std::string name;
    std::string head;
    std::optional<int> status;  // none: served
    bool framing_unknown = false;
  };
  const std::vector<Case> cases = {
      {"1.1 with Host", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"1.1 with two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", std::nullopt},
      {"1.0 with two Hosts", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"absolute form still needs Host on 1.1", "GET http://a/ HTTP/1.1\r\n\r\n", 400},
      {"Host before codings", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"1.1 with a counted body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", std::nullopt},
      {"1.1 chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
      {"1.1 chunked in any case with blanks", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , CHUNKED ,\r\n\r\n",
       std::nullopt},
      {"1.0 with a coding", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, true},
      {"1.1 with another coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501, true},
      {"1.1 with chunked after another coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, true},
      {"1.1 with codings over two fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p(c.head);
    ASSERT_TRUE(p.ok);
    const std::optional<HeadRefusal> refusal = head_refusal(p.parser.get());
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, *c.status);
    EXPECT_EQ(refusal->framing_unknown, c.framing_unknown);
  }
}

TEST(RequestHead, AnAbsoluteFormTargetNamesTheSite) {
  struct Case {
    std::string target;
    std::string host_field;  // empty: none sent
    std::string path;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"/a?b", "h", "/a?b", "h"},
      {"http://site:8080/a?b", "h", "/a?b", "site:8080"},
      {"HTTPS://site/x", "", "/x", "site"},
      {"http://site", "h", "/", "site"},
      {"http://site?q=1", "h", "/?q=1", "site"},
      {"*", "h", "*", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string head = "OPTIONS " + c.target + " HTTP/1.0\r\nX-A: 1\r\n" +
                             (c.host_field.empty() ? "" : "Host: " + c.host_field + "\r\n") + "\r\n";
    const Parsed p(head);
    ASSERT_TRUE(p.ok);
    const Request r = make_request(p.parser.get(), PeerAddress{"127.0.0.1", 9});
    EXPECT_EQ(r.method, "OPTIONS");
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(header_count(r.headers, "host"), 1u);
    EXPECT_EQ(r.header("host"), c.host);
    EXPECT_EQ(r.header("x-a"), "1");
    ASSERT_TRUE(r.peer);
    EXPECT_EQ(r.peer->port, 9);
  }
}

TEST(RequestHead, LaterMinorVersionsAreReadAs11) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.2\r\nHost: a\r\n", "GET / HTTP/1.1\r\nHost: a\r\n"},
      {"GET / HTTP/1.9\r\n", "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.0\r\n", "GET / HTTP/1.0\r\n"},
      {"GET / HTTP/2.2\r\n", "GET / HTTP/2.2\r\n"},
      {"GET / HTTP/1.2\n", "GET / HTTP/1.2\n"},  // no CR: left for the parser to refuse
      {"GET / HTTP/1.2", "GET / HTTP/1.2"},      // the line is not whole
      {"GET /HTTP/1.2 HTTP/1.1\r\n", "GET /HTTP/1.2 HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string bytes = c.in;
    read_minor_version_as_11(std::span<char>(bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, c.out);
  }
}
