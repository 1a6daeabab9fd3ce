// What the server makes of a parsed request head: whether it is served at
// all, and the Request the application sees. Pure: no socket, no state.
#pragma once

#include <boost/beast/http/message.hpp>

#include <optional>
#include <span>

#include "net/http_types.hpp"

namespace bv::detail {

// Why a head is not served: the status to answer with (and then close).
struct HeadRefusal {
  int status;
  // Where the body ends is unknown, so no byte after the head may be read
  // as a request. Otherwise the head's own framing still holds.
  bool framing_unknown;
};

// The refusal of a parsed head, none when it is served. In this order:
// - 400 when HTTP/1.1 names no Host, or any version names two (which one
//   names the site is anyone's guess);
// - 400 when HTTP/1.0 names a Transfer-Encoding: its peer may not know
//   chunked, so the message cannot be framed with trust;
// - 501 when the codings are other than "chunked" alone over all
//   Transfer-Encoding fields: only chunked is understood.
// The two Transfer-Encoding refusals leave the framing unknown.
std::optional<HeadRefusal> head_refusal(const boost::beast::http::request_header<>& h);

// The request as the application sees it: method, target and fields as
// sent, and `peer`. An absolute-form target ("http://authority/path?query",
// as proxies send it) names the site itself: the target becomes its path and
// query ("/" when the path is empty) and its authority replaces the value of
// Host, or is added as Host when there is none.
Request make_request(const boost::beast::http::request_header<>& h, std::optional<PeerAddress> peer);

// A later minor version of HTTP/1 is understood as the highest this server
// speaks, 1.1; Beast's parser knows only 1.0 and 1.1, so the request line
// at the front of `bytes` (up to the first LF) is rewritten to say 1.1.
// Anything else is left as it is.
void read_minor_version_as_11(std::span<char> bytes);

}  // namespace bv::detail
