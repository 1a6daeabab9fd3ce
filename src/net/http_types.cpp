/*
 * Holds the shared operations on plain request and response values: sizing a body, pulling its
 * file part into memory, looking up headers and splitting a target. Header lookups scan the list
 * in order, ignoring ASCII case. The views returned point into the caller's strings and last only
 * as long as those stay unchanged.
 */
#include "net/http_types.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/text.hpp"

namespace bv {

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

std::uint64_t body_size(const Response& r) {
  std::uint64_t n = r.body.size();
  for (const SharedBytes& b : r.shared_body) n += b.bytes.size();
  return n + (r.file ? r.file->size() : 0);
}

bool load_file_body(Response& r) {
  if (!r.file) return true;
  const FileBody& f = *r.file;
  r.body.append(f.lead.get(), f.lead_size);
  const std::size_t start = r.body.size();
  // Sized for the full length first, so that reads land directly in the string; the last resize
  // cuts what a short file left unfilled.
  r.body.resize(start + static_cast<std::size_t>(f.length));
  std::size_t done = 0;
  while (start + done < r.body.size()) {
    ssize_t n =
        ::pread(f.fd, r.body.data() + start + done, r.body.size() - start - done, static_cast<off_t>(f.offset + done));
    if (n < 0 && errno == EINTR) continue;
    // The body keeps its zero-filled tail and the file stays attached, so the caller must not use
    // r after false.
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  r.body.resize(start + done);
  // May destroy the FileBody and close its descriptor; f dangles from here.
  r.file.reset();
  return true;
}

std::string_view find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equal_ignoring_ascii_case(k, name)) return v;
  // An empty value looks the same; has_header tells them apart.
  return {};
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equal_ignoring_ascii_case(h.first, name); });
}

std::size_t header_count(const HeaderList& headers, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return equal_ignoring_ascii_case(h.first, name); }));
}

std::string_view Request::path() const {
  std::string_view t = target;
  if (t.empty() || t[0] != '/') return {};
  // Without "?" find gives npos, which takes the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // Splits at the first "?" only: "/a?b=1?c" gives "b=1?c".
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

void Response::set_header(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equal_ignoring_ascii_case(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

Response json_response(std::string body, int status) {
  Response r;
  r.status = status;
  r.add_header("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response text_response(int status, std::string body) {
  Response r;
  r.status = status;
  r.add_header("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace bv
