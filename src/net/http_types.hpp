// Plain request and response values: route handlers see these, never Beast.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared case-insensitively; empty when
// absent.
std::string_view find_header(const HeaderList& headers, std::string_view name);
bool has_header(const HeaderList& headers, std::string_view name);
// How many times a header is given (names compared case-insensitively).
std::size_t header_count(const HeaderList& headers, std::string_view name);

struct PeerAddress {
  std::string ip;  // textual form: "127.0.0.1", "::1", "::ffff:127.0.0.1"
  std::uint16_t port = 0;
};

struct Request {
  std::string method;  // as sent: "GET", "PUT", ...
  std::string target;  // the raw request target, never percent-decoded
  HeaderList headers;
  std::string body;
  std::optional<PeerAddress> peer;
  // Path captures ({id}, {file}), percent-decoded; filled by the router.
  std::map<std::string, std::string> params;
  // What the application's on_head noted for its own on_request about this
  // request (the router: which route the path matched, so that the table is
  // searched once). 0 when nothing was noted; route handlers ignore it.
  mutable std::size_t head_note = 0;

  // The target up to "?" (empty for a target without a path).
  std::string_view path() const;
  // The target after "?", without it.
  std::string_view query() const;
  std::string_view header(std::string_view name) const { return find_header(headers, name); }
};

// File bytes that go out after `Response::body`: first `lead`, the part read
// already, then `length` bytes of the open file from `offset`, which the
// server reads and sends part by part, so a large file is never held in
// memory. Owns the descriptor; `fd` is -1 when `lead` is the whole of it.
struct FileBody {
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd(fd), offset(offset), length(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const { return lead_size + length; }

  std::unique_ptr<char[]> lead;
  std::size_t lead_size = 0;
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
};

// Bytes kept alive by `owner`, which other responses may share.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body goes on after `body` with these file bytes.
  std::shared_ptr<const FileBody> file;
  // Headers that go out after `headers`, from a list of static storage
  // duration that many responses share (so they are not copied for each).
  // header() and set_header() do not see them; none may be named
  // content-length, transfer-encoding or connection.
  const HeaderList* shared_headers = nullptr;
  // Bytes that go out after `body`, in order, before any file part: a large
  // text that many answers share goes out without a copy for each.
  std::vector<SharedBytes> shared_body;

  // Replaces every header of that name.
  void set_header(std::string name, std::string value);
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::string_view header(std::string_view name) const { return find_header(headers, name); }
};

// The body's length: `body`, the shared parts and the file part.
std::uint64_t body_size(const Response& r);

// Reads the file part of a body onto `body` and drops the file, for callers
// that need the bytes themselves; false when the read fails. A file that
// shrank gives what is left.
bool load_file_body(Response& r);

// `content-type: application/json` and the body as given.
Response json_response(std::string body, int status = 200);
// `content-type: text/plain; charset=utf-8`.
Response text_response(int status, std::string body);

}  // namespace bv
