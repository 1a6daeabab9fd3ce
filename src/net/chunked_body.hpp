// The chunked transfer coding of a request body, decoded as its bytes come.
// Pure: bytes in, body bytes and a verdict out.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bv::detail {

// Appends the decoded data to `body`. Each chunk line and the trailer
// section is judged only once whole, so the verdict never depends on how the
// bytes were split; either is bounded by `line_limit`, before its end has
// come too. The trailer fields are checked and dropped: the request was made
// from the head.
//
// Errors (Beast's HTTP errors, so the reason text is Beast's): bad_chunk (a
// size line that is no size, a chunk not followed by CRLF, a size line over
// the limit), bad_chunk_extension, bad_line_ending (a line not ended by
// CRLF, or a control byte other than HTAB in it), body_limit (the data
// would pass `body_limit`), bad_field (a trailer line that is no field),
// header_limit (the trailer section over `line_limit`). Once `ec` is set,
// the decoder is done with: give it no more.
class ChunkedBody {
 public:
  ChunkedBody(std::string& body, std::size_t body_limit, std::size_t line_limit)
      : body_(body), body_limit_(body_limit), line_limit_(line_limit) {}

  // The last chunk and the trailer section have been read.
  bool done() const { return state_ == State::done; }

  // Takes what it can from the front of `in`: chunk data, whole lines, and
  // returns how much. The rest is given again, with more behind it, on the
  // next call. Sets `ec` on a fault.
  std::size_t put(std::string_view in, boost::system::error_code& ec);

 private:
  enum class State { size_line, data, data_end, trailer, done };

  boost::system::error_code limit_error() const;
  void take_size_line(std::string_view line, boost::system::error_code& ec);
  void take_trailer_line(std::string_view line, std::size_t size, boost::system::error_code& ec);

  std::string& body_;
  const std::size_t body_limit_;
  const std::size_t line_limit_;
  State state_ = State::size_line;
  std::uint64_t left_ = 0;        // chunk data still to come
  std::size_t scanned_ = 0;       // of the pending line, looked at already
  std::size_t trailer_size_ = 0;  // of the trailer section so far
  bool after_field_ = false;
};

}  // namespace bv::detail
