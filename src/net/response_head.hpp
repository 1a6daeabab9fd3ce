// A response as it goes on the wire: the head written from a Response, with
// the server's own framing, and the body parts behind it. Pure: no socket,
// no state.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/http_types.hpp"

namespace bv::detail {

// Shared body parts that go out in one gather write with the head; a
// response with more has them joined into `Outgoing::body`.
inline constexpr std::size_t kSharedPartsPerWrite = 13;

// A response on its way out: the head with the body's framing, then `body`,
// then `shared`, then the file bytes.
struct Outgoing {
  std::string head;  // the status line and fields, up to the blank line
  std::string body;
  std::vector<SharedBytes> shared;
  std::shared_ptr<const FileBody> file;
};

// A status in 200-999 and fields that can neither split the response (CR,
// LF, NUL in a value) nor break its framing (a name that is no token). A
// handler's answer that fails this must not go out.
bool is_valid_response(const Response& r);

// The response names "close" in a Connection field of its own.
bool asks_close(const Response& r);

// A response of this status and nothing else.
Response bare(int status);

// Writes the head of `r` for an HTTP/1.`version % 10` exchange (10 or 11)
// and moves its body parts behind it. The framing is the server's: the
// response's own Content-Length and Transfer-Encoding are dropped and the
// length counted from the body, except that 204 has none, and 304 and a
// bodiless answer to HEAD keep a decimal length the response gave (the size
// of the representation not sent). HEAD, 204 and 304 carry no body, whatever
// was attached. Connection says `keep_alive` where the version needs it said.
// The head is written here as Beast's serializer would write it; a response
// that sets its own Connection field is written by Beast, for its token
// handling. `r` must pass is_valid_response.
Outgoing frame_response(Response r, unsigned version, bool head_request, bool keep_alive);

}  // namespace bv::detail
