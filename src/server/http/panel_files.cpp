#include "server/http/panel_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "fs/descriptor.hpp"
#include "net/byte_ranges.hpp"
#include "net/http_date.hpp"
#include "runtime/text.hpp"
#include "server/http/api_error.hpp"

namespace bv {

namespace fs = std::filesystem;

namespace {

// Bodies are read in parts of at most this size; the first goes out with the
// head, the rest streams from the file while the response is written.
constexpr std::size_t kReadChunk = 65536;

struct MimeRow {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension for binary search.
constexpr MimeRow kMimeTable[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"apng", "image/apng"},
    {"appcache", "text/cache-manifest"},
    {"asc", "application/pgp-signature"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cpp", "text/x-c"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/vnd.debian.binary-package"},
    {"der", "application/x-x509-ca-cert"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dtd", "application/xml-dtd"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"jxl", "image/jxl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"manifest", "text/cache-manifest"},
    {"map", "text/plain"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpd", "application/dash+xml"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"ogx", "application/ogg"},
    {"opus", "audio/opus"},
    {"otf", "application/font-sfnt"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttc", "font/collection"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xsl", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
};
static_assert(std::ranges::is_sorted(kMimeTable, {}, &MimeRow::ext));

Response empty_response(int status) {
  Response r;
  r.status = status;
  return r;
}

bool is_get_or_head(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The errors that count as "no such file" and lead to the index fallback.
bool is_missing_error(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
         ec == std::errc::operation_not_permitted || ec == std::errc::not_a_directory ||
         ec == std::errc::invalid_argument || ec == std::errc::filename_too_long;
}

// Component-wise, so "/panel-old" is not inside "/panel".
bool is_within(const fs::path& root, const fs::path& p) {
  auto c = p.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c)
    if (c == p.end() || *r != *c) return false;
  return true;
}

enum class Found { Yes, Missing, Failed, GaveUp };

struct Resolved {
  Found found = Found::Missing;
  fs::path path;
  std::error_code error;
};

// Symlinks are followed, but the target must stay under the root: a link out
// of the panel directory is treated as a missing file.
Resolved resolve_inside(const fs::path& canonical_root, const fs::path& p) {
  Resolved out;
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) {
    out.found = is_missing_error(ec) ? Found::Missing : Found::Failed;
    out.error = ec;
    return out;
  }
  if (!is_within(canonical_root, c)) return out;
  out.found = Found::Yes;
  out.path = std::move(c);
  return out;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// How file work may wait. `blocking` runs on the blocking pool. `nowait` runs
// on a network thread and gives up on anything not already in memory (a name
// outside the lookup cache, attributes to fetch, bytes outside the page
// cache), so the caller does the whole request again on the pool.
enum class Io { blocking, nowait };

// Reads `length` bytes from `offset` into `out` in chunks of at most
// kReadChunk; `got` is short if the file shrank meanwhile. Without waiting,
// anything short of all of it gives up (`gave_up`).
std::error_code read_into(int fd, std::uint64_t offset, std::size_t length, Io io, char* out, std::size_t& got,
                          bool& gave_up) {
  got = 0;
  if (io == Io::nowait) {
    iovec v{out, length};
    const ssize_t n = ::preadv2(fd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    gave_up = n < 0 || static_cast<std::size_t>(n) != length;
    if (!gave_up) got = length;
    return {};
  }
  while (got < length) {
    const std::size_t want = std::min(kReadChunk, length - got);
    ssize_t n = ::pread(fd, out + got, want, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Bodies up to this size are read now and go out with the head in one write;
// larger ones go from the file to the socket without a copy.
constexpr std::size_t kInlineBody = 16 * 1024;

// The body of `length` bytes at `offset`: its first part is read now, the
// rest is left to stream from the file. "content-length" follows what was
// read when the file turns out to have shrunk.
std::error_code read_body(UniqueFd& fd, std::uint64_t offset, std::uint64_t length, Io io, Response& r, bool& gave_up) {
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadChunk));
  auto body = std::make_shared<FileBody>(-1, 0, 0);
  // Not zero-filled first: the read overwrites it.
  body->lead = std::make_unique_for_overwrite<char[]>(first);
  std::size_t got = 0;
  if (auto ec = read_into(fd.get(), offset, first, io, body->lead.get(), got, gave_up); ec || gave_up) return ec;
  body->lead_size = got;
  if (got == first && length > first) {
    body->fd = fd.release();
    body->offset = offset + first;
    body->length = length - first;
    r.set_header("content-length", std::to_string(length));
  } else {
    r.set_header("content-length", std::to_string(got));
  }
  r.file = std::move(body);
  return {};
}

// The same answer as read_body, with all of the body left in the file. The
// last byte of the first part tells whether reading that part would have
// found all of it; only when it would not is the part read.
std::error_code body_from(UniqueFd& fd, std::uint64_t offset, std::uint64_t length, Io io, Response& r, bool& gave_up) {
  if (length <= kInlineBody) return read_body(fd, offset, length, io, r, gave_up);
  const auto first = std::min<std::uint64_t>(length, kReadChunk);
  char last = 0;
  iovec v{&last, 1};
  ssize_t n = 0;
  do n = ::preadv2(fd.get(), &v, 1, static_cast<off_t>(offset + first - 1), io == Io::nowait ? RWF_NOWAIT : 0);
  while (n < 0 && errno == EINTR);
  if (n < 0 && io == Io::nowait) {
    gave_up = true;
    return {};
  }
  if (n < 0) return last_error();
  if (n == 0) return read_body(fd, offset, length, io, r, gave_up);
  r.set_header("content-length", std::to_string(length));
  r.file = std::make_shared<FileBody>(fd.release(), offset, length);
  return {};
}

struct FileAnswer {
  Found found = Found::Missing;
  Response response;
  std::error_code error;
};

FileAnswer failed(std::error_code ec) {
  FileAnswer a;
  a.found = Found::Failed;
  a.error = ec;
  return a;
}

// Opens a resolved file for answering. O_NONBLOCK so that a FIFO in the panel
// directory cannot stall the open.
int open_for_answer(const fs::path& file) {
  return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// The answer to a GET or HEAD of a file of `size` bytes last changed at
// `mtime` (seconds): conditional requests, ranges and the head fields. `body`
// is the byte range to send, absent when no body goes out.
struct PanelFileHead {
  Response response;
  std::optional<ByteRange> body;
};

// The panel's files share a handful of change times: each thread keeps the
// text of the last one it wrote.
const std::string& last_modified_text(std::int64_t mtime) {
  thread_local std::int64_t at = 0;
  thread_local std::string text;
  if (text.empty() || at != mtime) {
    text = format_http_date(mtime);
    at = mtime;
  }
  return text;
}

PanelFileHead decide_panel_file_answer(std::uint64_t size, std::int64_t mtime, const Request& request,
                                       std::string_view content_type) {
  PanelFileHead a;
  Response& r = a.response;
  if (has_header(request.headers, "if-unmodified-since")) {
    auto date = parse_http_date(request.header("if-unmodified-since"));
    if (date && mtime > *date) {
      r.status = 412;
      return a;
    }
  }
  if (has_header(request.headers, "if-modified-since")) {
    auto date = parse_http_date(request.header("if-modified-since"));
    if (date && mtime <= *date) {
      r.status = 304;
      return a;
    }
  }

  r.add_header("content-type", std::string(content_type));
  r.add_header("accept-ranges", "bytes");
  r.add_header("last-modified", last_modified_text(mtime));
  const bool head = request.method == "HEAD";

  std::string_view range = request.header("range");
  const bool plain = std::all_of(range.begin(), range.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
  if (has_header(request.headers, "range") && plain) {
    RangeResult rr = parse_byte_ranges(range, size);
    if (rr.outcome != RangeOutcome::Single) {
      r.status = 416;
      r.add_header("content-range", "bytes */" + std::to_string(size));
      if (rr.outcome == RangeOutcome::Multiple) r.body = "Cannot serve multipart range requests";
      return a;
    }
    const std::uint64_t length = rr.range.last - rr.range.first + 1;
    r.status = 206;
    r.add_header("content-range", "bytes " + std::to_string(rr.range.first) + "-" + std::to_string(rr.range.last) +
                                      "/" + std::to_string(size));
    r.add_header("content-length", std::to_string(length));
    if (!head) a.body = rr.range;
    return a;
  }

  r.status = 200;
  r.add_header("content-length", std::to_string(size));
  if (!head && size > 0) a.body = ByteRange{0, size - 1};
  return a;
}

struct FileStat {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds
};

// The attributes of an open file. Without waiting, only what the system has
// at hand: a network file system is not asked.
std::error_code stat_fd(int fd, Io io, FileStat& out, bool& gave_up) {
  if (io == Io::nowait) {
    struct statx stx {};
    constexpr unsigned kNeed = STATX_TYPE | STATX_SIZE | STATX_MTIME;
    gave_up = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kNeed, &stx) != 0 || (stx.stx_mask & kNeed) != kNeed;
    if (gave_up) return {};
    out = {S_ISREG(stx.stx_mode), S_ISDIR(stx.stx_mode), stx.stx_size, stx.stx_mtime.tv_sec};
    return {};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  out = {S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size),
         static_cast<std::int64_t>(st.st_mtim.tv_sec)};
  return {};
}

// Conditional, range and whole-file rules for one opened file.
FileAnswer answer_from_fd(UniqueFd& fd, const FileStat& st, const Request& request, std::string_view content_type,
                          Io io) {
  // Only regular files are content; a directory or device named index.html is
  // as good as missing.
  if (!st.regular) return {};
  PanelFileHead head = decide_panel_file_answer(st.size, st.mtime, request, content_type);
  FileAnswer a;
  a.found = Found::Yes;
  a.response = std::move(head.response);
  if (head.body) {
    bool gave_up = false;
    if (auto ec = body_from(fd, head.body->first, head.body->last - head.body->first + 1, io, a.response, gave_up))
      return failed(ec);
    if (gave_up) a.found = Found::GaveUp;
  }
  return a;
}

FileAnswer answer_from_file(const fs::path& file, const Request& request, std::string_view content_type) {
  UniqueFd fd(open_for_answer(file));
  if (fd.get() < 0) {
    std::error_code ec = last_error();
    if (is_missing_error(ec) || ec == std::errc::too_many_symbolic_link_levels) return {};
    return failed(ec);
  }
  FileStat st;
  bool gave_up = false;
  if (auto ec = stat_fd(fd.get(), Io::blocking, st, gave_up)) return failed(ec);
  return answer_from_fd(fd, st, request, content_type, Io::blocking);
}

// The single-file service for the root's "index.html", whatever the path.
Response serve_index_fallback(const fs::path& canonical_root, const Request& request) {
  Resolved index = resolve_inside(canonical_root, canonical_root / "index.html");
  if (index.found == Found::Missing) return empty_response(404);
  if (index.found == Found::Failed) return empty_response(500);
  FileAnswer a = answer_from_file(index.path, request, panel_content_type("index.html"));
  if (a.found == Found::Missing) return empty_response(404);
  if (a.found == Found::Failed) return empty_response(500);
  return std::move(a.response);
}

struct ServiceOutcome {
  std::optional<Response> response;  // absent: an I/O error ended the service
  std::error_code error;
};

ServiceOutcome io_failure(std::error_code ec) { return {std::nullopt, ec}; }

// A directory asked for without its trailing "/".
Response slash_redirect(const Request& request, std::string_view request_path) {
  // "//x" (or "/\\x", which browsers read alike) would name the host x.
  // Empty components resolve to nothing, so one leading "/" names the same
  // folder; a leading backslash is part of a name and stays, encoded.
  while (request_path.starts_with("//")) request_path.remove_prefix(1);
  std::string location = "/";
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  if (request_path.starts_with('\\')) {
    location += "%5C";
    request_path.remove_prefix(1);
  }
  location += request_path;
  location += '/';
  if (request.target.find('?') != std::string::npos) location += "?" + std::string(request.query());
  Response r = empty_response(307);
  r.add_header("location", std::move(location));
  return r;
}

ServiceOutcome directory_service(const fs::path& root, const Request& request, std::string_view request_path) {
  if (!is_get_or_head(request.method)) {
    Response r = empty_response(405);
    r.add_header("allow", "GET,HEAD");
    return {std::move(r), {}};
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return io_failure(ec);

  auto relative = panel_relative_path(request_path);
  if (!relative) return {serve_index_fallback(canonical_root, request), {}};

  fs::path requested = relative->empty() ? canonical_root : canonical_root / *relative;
  Resolved target = resolve_inside(canonical_root, requested);
  if (target.found == Found::Failed) return io_failure(target.error);
  if (target.found == Found::Missing) return {serve_index_fallback(canonical_root, request), {}};

  if (fs::is_directory(target.path, ec)) {
    if (!request_path.ends_with('/')) return {slash_redirect(request, request_path), {}};
    requested = target.path / "index.html";
    target = resolve_inside(canonical_root, requested);
    if (target.found == Found::Failed) return io_failure(target.error);
    if (target.found == Found::Missing) return {serve_index_fallback(canonical_root, request), {}};
  }

  // The type follows the name asked for, not the name a symlink points at.
  FileAnswer a = answer_from_file(target.path, request, panel_content_type(requested.filename().native()));
  if (a.found == Found::Failed) return io_failure(a.error);
  if (a.found == Found::Missing) return {serve_index_fallback(canonical_root, request), {}};
  return {std::move(a.response), {}};
}

// Opens `relative` under the directory `root_fd` in one call, refusing any
// resolution that leaves it (".." or a symlink out, absolute links too).
// Without waiting, a name outside the lookup cache fails with EAGAIN.
// -1 with errno set on failure; ENOSYS where the kernel lacks it.
int open_beneath(int root_fd, const char* relative, Io io) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (io == Io::nowait ? RESOLVE_CACHED : 0);
  return static_cast<int>(::syscall(SYS_openat2, root_fd, relative, &how, sizeof how));
}

int open_root(const fs::path& root, Io io) {
  if (io == Io::blocking) return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how));
}

// Opens `path` only when no component of it is a symbolic link. For a path
// made of the root and a checked relative path (no ".." in it) that is a file
// beneath the root, opened in one call instead of two.
int open_without_links(const char* path, Io io) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | (io == Io::nowait ? RESOLVE_CACHED : 0);
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

int open_without_links(const fs::path& path, Io io) { return open_without_links(path.c_str(), io); }

// What panel_relative_path gives, as the text it is, for a request path
// that decodes to itself: no "%" or NUL, UTF-8, and no empty, "." or ".."
// component once the leading "/" are gone. nullopt for any other path.
std::optional<std::string_view> plain_relative_path(std::string_view request_path) {
  while (request_path.starts_with('/')) request_path.remove_prefix(1);
  if (request_path.empty() || request_path.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos)
    return std::nullopt;
  if (!is_valid_utf8(request_path)) return std::nullopt;
  for (std::size_t i = 0; i <= request_path.size();) {
    std::size_t j = request_path.find('/', i);
    if (j == std::string_view::npos) j = request_path.size();
    const std::string_view part = request_path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    i = j + 1;
  }
  return request_path;
}

// The common cases in a handful of system calls: the file (or a directory's
// index) opened beneath the root in one step. Anything unusual, such as an
// absolute symlink, an error other than a missing name, or a root that is
// not a directory, is left to the general service (nullopt), so both give
// the same answers; so is anything that would wait when `io` is nowait.
std::optional<Response> fast_directory_service(const fs::path& root, const Request& request,
                                               std::string_view request_path, Io io) {
  if (!is_get_or_head(request.method)) return std::nullopt;

  // Answers one opened name; nullopt for anything but a regular file.
  auto answer_fd = [&](UniqueFd& fd, std::string_view type_name, bool& directory) -> std::optional<Response> {
    directory = false;
    FileStat st;
    bool gave_up = false;
    if (stat_fd(fd.get(), io, st, gave_up) || gave_up) return std::nullopt;
    if (st.directory) {
      directory = true;
      return std::nullopt;
    }
    if (!st.regular) return std::nullopt;
    FileAnswer a = answer_from_fd(fd, st, request, panel_content_type(type_name), io);
    if (a.found != Found::Yes) return std::nullopt;
    return std::move(a.response);
  };

  // The usual request, a file with no symbolic link on its way: one open.
  // Anything else takes the way through the root's descriptor below. A path
  // that decodes to itself names the file as it stands.
  bool opened_by_path = false;
  if (auto plain = plain_relative_path(request_path); plain && !root.empty()) {
    std::string full = root.native();
    if (!full.ends_with('/')) full += '/';
    full += *plain;
    UniqueFd fd(open_without_links(full.c_str(), io));
    bool directory = false;
    if (fd.get() >= 0)
      if (auto r = answer_fd(fd, plain->substr(plain->rfind('/') + 1), directory)) return r;
    opened_by_path = true;
  }
  auto relative = panel_relative_path(request_path);
  if (!opened_by_path && relative && !relative->empty() && !root.empty()) {
    UniqueFd fd(open_without_links(root / *relative, io));
    bool directory = false;
    if (fd.get() >= 0)
      if (auto r = answer_fd(fd, relative->filename().native(), directory)) return r;
  }

  UniqueFd root_fd(open_root(root, io));
  if (root_fd.get() < 0) return std::nullopt;
  // Opens and answers one name under the root; nullopt for anything but an
  // answered regular file or a missing name (`missing` set).
  auto answer = [&](const std::string& name, std::string_view type_name, bool& missing,
                    bool& directory) -> std::optional<Response> {
    missing = directory = false;
    UniqueFd fd(open_beneath(root_fd.get(), name.c_str(), io));
    if (fd.get() < 0) {
      missing = errno == ENOENT || errno == ENOTDIR;
      return std::nullopt;
    }
    return answer_fd(fd, type_name, directory);
  };
  auto index_fallback = [&]() -> std::optional<Response> {
    bool missing = false, directory = false;
    auto r = answer("index.html", "index.html", missing, directory);
    if (!r && missing) return empty_response(404);
    return r;
  };

  if (!relative) return index_fallback();
  std::string name = relative->empty() ? std::string(".") : relative->native();
  bool missing = false, directory = false;
  if (auto r = answer(name, relative->filename().native(), missing, directory)) return r;
  if (missing) return index_fallback();
  if (!directory) return std::nullopt;
  if (!request_path.ends_with('/')) return slash_redirect(request, request_path);
  name += "/index.html";
  if (auto r = answer(name, "index.html", missing, directory)) return r;
  if (missing) return index_fallback();
  return std::nullopt;
}

}  // namespace

std::string_view panel_content_type(std::string_view file_name) {
  auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  // No dot, or only the leading dot of a hidden name: no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = lower_ascii(file_name.substr(dot + 1));
  auto it = std::ranges::lower_bound(kMimeTable, std::string_view(ext), {}, &MimeRow::ext);
  if (it != std::end(kMimeTable) && it->ext == ext) return it->type;
  return "application/octet-stream";
}

std::optional<fs::path> panel_relative_path(std::string_view request_path) {
  while (request_path.starts_with('/')) request_path.remove_prefix(1);
  // Decoded before splitting, so an encoded "/" separates components and
  // "..%2f.." is caught as "..".
  const std::string decoded = percent_decode(request_path);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  fs::path out;
  std::string_view rest = decoded;
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") return std::nullopt;
    // The system call would end the name at the NUL and open a different file.
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!part.empty() && part != ".") out /= fs::path(std::string(part));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool panel_path_is_no_cache(std::string_view request_path) {
  if (request_path == "/") return true;
  if (request_path.ends_with(".html")) return true;
  auto slash = request_path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

namespace {

std::string panel_request_path(const Request& request) {
  return request.path().empty() ? std::string("/") : std::string(request.path());
}

bool is_api_path_without_route(std::string_view request_path) {
  return request_path.size() >= 5 && request_path.starts_with("/api/");
}

Response api_path_without_route() { return json_error_response(ApiError{404, "接口不存在"}); }

Response with_cache_rule(Response r, std::string_view request_path) {
  if (panel_path_is_no_cache(request_path)) r.set_header("cache-control", "no-cache");
  return r;
}

}  // namespace

Response serve_panel_file(const fs::path& panel_root, const Request& request,
                          const std::function<Response()>& health_reply) {
  const std::string request_path = panel_request_path(request);
  if (is_api_path_without_route(request_path)) return api_path_without_route();

  // The missing-panel branch is taken when the fast service cannot open the
  // root as a directory; an open root needs no second look.
  std::optional<Response> fast = fast_directory_service(panel_root, request, request_path, Io::blocking);
  if (!fast) {
    std::error_code ec;
    if (!fs::is_directory(panel_root, ec) || ec) {
      if (request_path == "/" && is_get_or_head(request.method) && health_reply) return health_reply();
      return empty_response(404);
    }
    ServiceOutcome outcome = directory_service(panel_root, request, request_path);
    if (!outcome.response) return text_response(500, "读取界面资源失败：" + outcome.error.message());
    fast = std::move(outcome.response);
  }
  return with_cache_rule(std::move(*fast), request_path);
}

std::optional<Response> serve_panel_file_now(const fs::path& panel_root, const Request& request) {
  const std::string request_path = panel_request_path(request);
  if (is_api_path_without_route(request_path)) return api_path_without_route();
  std::optional<Response> r = fast_directory_service(panel_root, request, request_path, Io::nowait);
  if (!r) return std::nullopt;
  return with_cache_rule(std::move(*r), request_path);
}

}  // namespace bv
