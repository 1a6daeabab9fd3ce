/*
 * Rebuilds a program from its old bytes and a BSDIFF40 delta, then hands the verified result to
 * staging. Three bzip2 readers run side by side over the control, diff and extra blocks, and
 * control triples say how much to take from each. Lengths are checked before use, and output grows
 * only as decoded data arrives. The final size and digest checks decide whether anything is
 * staged.
 */
#include "update/bspatch.hpp"

#include <bzlib.h>

#include <algorithm>
#include <cstring>

#include "fs/file_read.hpp"
#include "update/digest.hpp"
#include "update/staging.hpp"

namespace bv {

namespace {

// Sign-and-magnitude, little-endian: the top bit of the last byte is the sign.
std::int64_t read_offt(const unsigned char* b) {
  // Bytes are taken from last to first, and the sign bit is masked off the top one. A first byte
  // of 5, six zeros and a last byte of 0x80 give magnitude 5 and the value -5.
  std::uint64_t mag = 0;
  for (int k = 7; k >= 0; --k) mag = (mag << 8) | (k == 7 ? (b[k] & 0x7f) : b[k]);
  // 63 bits always fit a signed 64-bit value.
  auto v = static_cast<std::int64_t>(mag);
  return (b[7] & 0x80) ? -v : v;
}

// Does no bounds check: the caller must know that eight bytes follow `pos`.
std::int64_t offt_at(std::string_view s, std::size_t pos) {
  return read_offt(reinterpret_cast<const unsigned char*>(s.data() + pos));
}

// A bzip2 stream read on demand.
class BzReader {
 public:
  // Keeps views, not copies, so the compressed bytes must outlive the reader. The zeroed stream
  // makes bzip2 use its default allocator and has to come before the init call. bzip2 counts input
  // in 32 bits, so anything beyond that waits in `rest_`.
  explicit BzReader(std::string_view compressed) {
    std::memset(&strm_, 0, sizeof strm_);
    ok_ = BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK;
    strm_.next_in = const_cast<char*>(compressed.data());
    strm_.avail_in = static_cast<unsigned int>(std::min<std::size_t>(compressed.size(), UINT32_MAX));
    rest_ = compressed.substr(strm_.avail_in);
  }
  ~BzReader() {
    if (ok_) BZ2_bzDecompressEnd(&strm_);
  }
  // A copy would share the decoder's memory and free it a second time.
  BzReader(const BzReader&) = delete;
  BzReader& operator=(const BzReader&) = delete;

  // Hands exactly n decoded bytes to `sink(char*, size)` a piece at a time,
  // so that a length the stream cannot back never allocates.
  template <class Sink>
  Status feed(std::size_t n, Sink&& sink) {
    // Asking for 150000 bytes gives pieces of 65536, 65536 and 18928. Zero bytes never touch the
    // stream, so an unused block may be empty.
    constexpr std::size_t kPiece = 1 << 16;
    char piece[kPiece];
    while (n > 0) {
      const std::size_t len = std::min(n, kPiece);
      if (auto s = read(piece, len); !s) return s;
      sink(piece, len);
      n -= len;
    }
    return ok_status();
  }

  // Fills exactly n bytes, or fails.
  Status read(char* out, std::size_t n) {
    if (!ok_) return Error("bzip2 decoder failed to start");
    while (n > 0) {
      // Reached only when bytes are still wanted after the stream's end.
      if (ended_) return Error("bzip2 block ends early");
      strm_.next_out = out;
      strm_.avail_out = static_cast<unsigned int>(std::min<std::size_t>(n, UINT32_MAX));
      if (strm_.avail_in == 0 && !rest_.empty()) {
        strm_.next_in = const_cast<char*>(rest_.data());
        strm_.avail_in = static_cast<unsigned int>(std::min<std::size_t>(rest_.size(), UINT32_MAX));
        rest_.remove_prefix(strm_.avail_in);
      }
      unsigned int before = strm_.avail_out;
      int rc = BZ2_bzDecompress(&strm_);
      std::size_t got = before - strm_.avail_out;
      out += got;
      n -= got;
      // The last call can deliver bytes together with the end mark; if they complete the request,
      // the loop ends in success.
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        return Error("bzip2 data is corrupt (code " + std::to_string(rc) + ")");
      } else if (got == 0 && strm_.avail_in == 0 && rest_.empty()) {
        return Error("bzip2 block ends early");
      }
    }
    return ok_status();
  }

 private:
  bz_stream strm_;
  bool ok_ = false;
  bool ended_ = false;
  std::string_view rest_;
};

}  // namespace

Result<BsdiffHeader> read_bsdiff_header(std::string_view patch) {
  if (patch.size() < 32 || patch.substr(0, 8) != "BSDIFF40") return Error("not a valid patch");
  std::int64_t c = offt_at(patch, 8), d = offt_at(patch, 16), n = offt_at(patch, 24);
  if (c < 0 || d < 0 || n < 0) return Error("patch corrupted");
  BsdiffHeader h{static_cast<std::uint64_t>(c), static_cast<std::uint64_t>(d), static_cast<std::uint64_t>(n)};
  std::uint64_t body = patch.size() - 32;
  // Subtracting is sound because the first test has already shown control_len fits. With a body of
  // 100 and a control block of 60, a diff block may take 40 at most.
  if (h.control_len > body || h.diff_len > body - h.control_len) return Error("patch corrupted");
  return h;
}

Result<std::string> apply_bsdiff(std::string_view old_bytes, std::string_view patch) {
  auto header = read_bsdiff_header(patch);
  if (!header) return header.error();
  const BsdiffHeader& h = *header;
  const std::string_view blocks = patch.substr(32);
  BzReader ctrl(blocks.substr(0, h.control_len));
  BzReader diff(blocks.substr(h.control_len, h.diff_len));
  // The header holds no length for the extra block; it is whatever follows the other two.
  BzReader extra(blocks.substr(h.control_len + h.diff_len));

  // The output grows with what the blocks yield, never past the declared
  // size: a header alone reserves nothing.
  std::string out;
  auto append = [&](std::string_view bytes) {
    if (out.capacity() - out.size() < bytes.size()) {
      // Doubles the capacity, but no further than the declared size: with 65536 bytes full, 10000
      // more to add and a declared size of 100000, it reserves 100000 instead of 131072. The
      // length checks in the loop keep the appended bytes within that size.
      const std::uint64_t want = std::max<std::uint64_t>(out.size() + bytes.size(), 2 * out.capacity());
      out.reserve(static_cast<std::size_t>(std::min(want, h.new_size)));
    }
    out.append(bytes);
  };
  const auto old_size = static_cast<std::int64_t>(old_bytes.size());
  std::int64_t old_pos = 0;
  const std::uint64_t new_size = h.new_size;

  // A triple with two zero lengths adds no output but still uses up 24 control bytes, so the loop
  // ends when the control block does.
  while (out.size() < new_size) {
    unsigned char triple[24];
    if (auto s = ctrl.read(reinterpret_cast<char*>(triple), sizeof triple); !s) return s.error();
    std::int64_t add_len = read_offt(triple);
    std::int64_t extra_len = read_offt(triple + 8);
    std::int64_t seek = read_offt(triple + 16);
    if (add_len < 0 || extra_len < 0) return Error("patch corrupted");
    const std::uint64_t room = new_size - out.size();
    if (static_cast<std::uint64_t>(add_len) > room) return Error("patch corrupted");

    // The position is tested first, so that the subtraction cannot overflow. It matters only when
    // old bytes are read, so a last seek may leave it out of range.
    if (add_len > 0 && (old_pos < 0 || old_pos > old_size || add_len > old_size - old_pos))
      return Error("patch reads outside the old file");
    std::size_t at = add_len > 0 ? static_cast<std::size_t>(old_pos) : 0;
    auto add_old = [&](char* p, std::size_t n) {
      // Diff bytes are differences modulo 256: an old byte of 250 and a diff byte of 10 give 4.
      for (std::size_t k = 0; k < n; ++k)
        p[k] = static_cast<char>(static_cast<unsigned char>(p[k]) + static_cast<unsigned char>(old_bytes[at + k]));
      at += n;
      append(std::string_view(p, n));
    };
    if (auto s = diff.feed(static_cast<std::size_t>(add_len), add_old); !s) return s.error();
    old_pos += add_len;

    // The room is worked out anew, since the diff part has just used some of it.
    if (static_cast<std::uint64_t>(extra_len) > new_size - out.size()) return Error("patch corrupted");
    auto add_extra = [&](char* p, std::size_t n) { append(std::string_view(p, n)); };
    if (auto s = extra.feed(static_cast<std::size_t>(extra_len), add_extra); !s) return s.error();

    // The seek is relative to the end of the old bytes just used and may be negative.
    if (__builtin_add_overflow(old_pos, seek, &old_pos)) return Error("patch corrupted");
  }
  return out;
}

Status bspatch_program(const std::filesystem::path& old_program, std::string_view delta,
                       std::string_view expected_sha256, std::uint64_t expected_size,
                       const std::filesystem::path& data_dir, const std::string& version) {
  auto old_bytes = read_file_as_stream(old_program);
  if (!old_bytes) return Error("读取旧程序失败 " + old_program.string(), old_bytes.error());
  // The header is read here as well as in apply_bsdiff, so that a bad header gets its own message.
  if (auto h = read_bsdiff_header(delta); !h) return Error("解析 bsdiff 补丁头失败", h.error());
  auto rebuilt = apply_bsdiff(*old_bytes, delta);
  if (!rebuilt) return Error("应用 bsdiff 补丁失败", rebuilt.error());
  if (expected_size != 0 && rebuilt->size() != expected_size)
    return Error("合成程序大小校验失败：期望 " + std::to_string(expected_size) + " 字节，实际 " +
                 std::to_string(rebuilt->size()) + " 字节");
  std::string actual = sha256_hex(*rebuilt);
  if (!digests_match(actual, expected_sha256))
    return Error("合成程序 SHA-256 校验失败：期望 " + std::string(expected_sha256) + "，实际 " + actual);
  return stage_binary(data_dir, version, old_program, *rebuilt);
}

}  // namespace bv
