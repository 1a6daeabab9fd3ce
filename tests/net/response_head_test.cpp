#include "net/response_head.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace bv;
using namespace bv::detail;

namespace {

// The value of the first field so named in a head, if any.
std::optional<std::string> field(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  return std::string(head.substr(start, head.find("\r\n", start) - start));
}

}  // namespace

TEST(ResponseHead, TheServerFramesTheBodyByTheLengthRules) {
  struct Case {
    std::string name;
    int status;
    bool head_request;
    std::string body;
    HeaderList headers;
    std::optional<std::string> length;  // the Content-Length sent
    bool body_sent;
  };
  const std::vector<Case> cases = {
      {"counted", 200, false, "abc", {}, "3", true},
      {"own framing replaced",
       200,
       false,
       "abc",
       {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}},
       "3",
       true},
      {"empty", 200, false, "", {}, "0", true},
      {"no content", 204, false, "dropped", {{"content-length", "7"}}, std::nullopt, false},
      {"not modified keeps its length", 304, false, "", {{"content-length", "12"}}, "12", false},
      {"not modified with a length that is no number", 304, false, "", {{"content-length", "x1"}}, std::nullopt, false},
      {"not modified without length", 304, false, "dropped", {}, std::nullopt, false},
      {"head keeps the length it was given", 200, true, "", {{"content-length", "99"}}, "99", false},
      {"head counts the body it was given", 200, true, "abc", {{"content-length", "99"}}, "3", false},
      {"head without length", 200, true, "", {}, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.status = c.status;
    r.body = c.body;
    r.headers = c.headers;
    const Outgoing out = frame_response(std::move(r), 11, c.head_request, true);
    EXPECT_EQ(field(out.head, "Content-Length"), c.length);
    EXPECT_FALSE(field(out.head, "Transfer-Encoding"));
    EXPECT_FALSE(field(out.head, "content-length"));
    EXPECT_EQ(out.body, c.body_sent ? c.body : "");
    EXPECT_TRUE(out.head.ends_with("\r\n\r\n"));
  }
}

TEST(ResponseHead, FileAndSharedPartsFollowTheBody) {
  const auto owner = std::make_shared<const std::string>("shared");
  for (const std::size_t parts : {kSharedPartsPerWrite, kSharedPartsPerWrite + 1}) {
    SCOPED_TRACE(parts);
    Response r;
    r.body = "b";
    for (std::size_t i = 0; i < parts; ++i) r.shared_body.push_back({owner, *owner});
    auto file = std::make_shared<FileBody>(-1, 0, 0);
    file->lead = std::make_unique<char[]>(4);
    file->lead_size = 4;
    r.file = file;
    const Outgoing out = frame_response(std::move(r), 11, false, true);
    EXPECT_EQ(field(out.head, "Content-Length"), std::to_string(1 + parts * 6 + 4));
    EXPECT_EQ(out.file, file);
    if (parts <= kSharedPartsPerWrite) {
      EXPECT_EQ(out.body, "b");
      EXPECT_EQ(out.shared.size(), parts);
    } else {
      // More than one write takes: joined into the body.
      std::string joined = "b";
      for (std::size_t i = 0; i < parts; ++i) joined += "shared";
      EXPECT_EQ(out.body, joined);
      EXPECT_TRUE(out.shared.empty());
    }
  }
  Response head;
  head.body = "b";
  head.file = std::make_shared<FileBody>(-1, 0, 0);
  const Outgoing bodiless = frame_response(std::move(head), 11, true, true);
  EXPECT_EQ(bodiless.file, nullptr);
  EXPECT_EQ(bodiless.body, "");
}
