#include "net/chunked_body.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>

#include "net/http_token.hpp"
#include "runtime/text.hpp"

namespace bv::detail {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Bytes that may stand nowhere in a chunk line or trailer field: the
// controls other than HTAB (a bare CR or LF among them).
bool is_control(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool is_ows(char ch) { return ch == ' ' || ch == '\t'; }

// *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ). With the
// controls ruled out before, any byte may stand in a quoted string.
bool is_chunk_extensions(std::string_view s) {
  std::size_t i = 0;
  auto skip_ows = [&] {
    while (i < s.size() && is_ows(s[i])) ++i;
  };
  auto token = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return i > start;
  };
  while (i < s.size()) {
    skip_ows();
    if (i == s.size() || s[i] != ';') return false;
    ++i;
    skip_ows();
    if (!token()) return false;
    const std::size_t after_name = i;
    skip_ows();
    if (i == s.size() || s[i] != '=') {
      i = after_name;  // the blanks belong to the next extension, if any
      continue;
    }
    ++i;
    skip_ows();
    if (i < s.size() && s[i] == '"') {
      bool closed = false;
      for (++i; i < s.size() && !closed; ++i) {
        if (s[i] == '"') closed = true;
        else if (s[i] == '\\' && ++i == s.size()) return false;
      }
      if (!closed) return false;
    } else if (!token()) {
      return false;
    }
  }
  return true;
}

// A trailer field line: name ":" value, or the continuation of the field
// before it (obsolete folding, as a head may have it).
bool is_trailer_line(std::string_view line, bool after_field) {
  if (is_ows(line.front())) return after_field;
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && is_token(line.substr(0, colon));
}

}  // namespace

std::size_t ChunkedBody::put(std::string_view in, error_code& ec) {
  std::size_t used = 0;
  while (used < in.size() && state_ != State::done && !ec) {
    const std::string_view rest = in.substr(used);
    switch (state_) {
      case State::data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        body_.append(rest.data(), n);
        used += n;
        left_ -= n;
        if (left_ == 0) state_ = State::data_end;
        break;
      }
      case State::data_end:
        if (rest[0] != '\r' || (rest.size() > 1 && rest[1] != '\n')) {
          ec = http::error::bad_chunk;
        } else if (rest.size() > 1) {
          used += 2;
          state_ = State::size_line;
        } else {
          return used;
        }
        break;
      case State::size_line:
      case State::trailer: {
        const std::size_t budget = state_ == State::trailer ? line_limit_ - trailer_size_ : line_limit_;
        const std::size_t lf = rest.find('\n', scanned_);
        if (lf == std::string_view::npos) {
          if (rest.size() > budget) ec = limit_error();
          scanned_ = rest.size();
          return used;
        }
        scanned_ = 0;
        if (lf + 1 > budget) {
          ec = limit_error();
          break;
        }
        const std::string_view line = rest.substr(0, lf == 0 ? 0 : lf - 1);
        if (lf == 0 || rest[lf - 1] != '\r' || std::any_of(line.begin(), line.end(), is_control)) {
          ec = http::error::bad_line_ending;
          break;
        }
        used += lf + 1;
        if (state_ == State::size_line) take_size_line(line, ec);
        else take_trailer_line(line, lf + 1, ec);
        break;
      }
      case State::done: break;
    }
  }
  return used;
}

error_code ChunkedBody::limit_error() const {
  return state_ == State::trailer ? error_code(http::error::header_limit) : error_code(http::error::bad_chunk);
}

void ChunkedBody::take_size_line(std::string_view line, error_code& ec) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const int digit = hex_digit_value(line[i]);
    if (digit < 0) break;
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
      ec = http::error::body_limit;
      return;
    }
    size = size * 16 + static_cast<unsigned>(digit);
  }
  if (i == 0) {
    ec = http::error::bad_chunk;
    return;
  }
  if (!is_chunk_extensions(line.substr(i))) {
    ec = http::error::bad_chunk_extension;
    return;
  }
  if (size > body_limit_ - std::min(body_limit_, body_.size())) {
    ec = http::error::body_limit;
    return;
  }
  left_ = size;
  state_ = size == 0 ? State::trailer : State::data;
}

void ChunkedBody::take_trailer_line(std::string_view line, std::size_t size, error_code& ec) {
  trailer_size_ += size;
  if (line.empty()) {
    state_ = State::done;
    return;
  }
  if (!is_trailer_line(line, after_field_)) ec = http::error::bad_field;
  after_field_ = true;
}

}  // namespace bv::detail
