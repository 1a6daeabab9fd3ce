#include "widgets/gbk.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "runtime/text.hpp"

namespace bv {

namespace {

// The WHATWG "index gb18030": 126 lead bytes x 190 trail bytes.
constexpr std::array<std::uint16_t, 23940> kIndex = {
#include "widgets/gbk_index.inc"
};

struct Range {
  std::uint32_t pointer;
  std::uint32_t code_point;
};

// The WHATWG "index gb18030 ranges", and the supplementary planes after it.
constexpr Range kRanges[] = {
#include "widgets/gbk_ranges.inc"
    {189000, 0x10000},
};

constexpr char32_t kReplacement = 0xFFFD;

std::optional<char32_t> ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer == 7457) return 0xE7C7;
  const Range* r = std::upper_bound(std::begin(kRanges), std::end(kRanges), pointer,
                                    [](std::uint32_t p, const Range& x) { return p < x.pointer; });
  --r;  // the first entry has pointer 0, so one always precedes
  return static_cast<char32_t>(r->code_point + (pointer - r->pointer));
}

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

}  // namespace

// The decoder's steps as the standard writes them; "prepend" becomes a step
// back over bytes that are read again.
std::string gbk_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  unsigned first = 0, second = 0, third = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (third != 0) {
      if (!in(b, 0x30, 0x39)) {
        // second and third are read again after the error, then this byte
        first = second = third = 0;
        append_utf8(out, kReplacement);
        i -= 2;
        continue;
      }
      const std::uint32_t pointer = (first - 0x81) * 12600 + (second - 0x30) * 1260 + (third - 0x81) * 10 + (b - 0x30);
      first = second = third = 0;
      ++i;
      append_utf8(out, ranges_code_point(pointer).value_or(kReplacement));
      continue;
    }
    if (second != 0) {
      if (in(b, 0x81, 0xFE)) {
        third = b;
        ++i;
        continue;
      }
      first = second = 0;
      append_utf8(out, kReplacement);
      i -= 1;  // second, then this byte
      continue;
    }
    if (first != 0) {
      if (in(b, 0x30, 0x39)) {
        second = b;
        ++i;
        continue;
      }
      const unsigned lead = first;
      first = 0;
      std::optional<char32_t> cp;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) {
        const unsigned offset = b < 0x7F ? 0x40 : 0x41;
        cp = kIndex[(lead - 0x81) * 190 + (b - offset)];
      }
      if (cp) {
        append_utf8(out, *cp);
        ++i;
        continue;
      }
      append_utf8(out, kReplacement);
      if (b >= 0x80) ++i;  // an ASCII byte is read again on its own
      continue;
    }
    ++i;
    if (b < 0x80) out += static_cast<char>(b);
    else if (b == 0x80) append_utf8(out, 0x20AC);
    else if (in(b, 0x81, 0xFE)) first = b;
    else append_utf8(out, kReplacement);
  }
  if (first != 0 || second != 0 || third != 0) append_utf8(out, kReplacement);
  return out;
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t k) -> char32_t {
    const unsigned a = static_cast<unsigned char>(bytes[k]), b = static_cast<unsigned char>(bytes[k + 1]);
    return big_endian ? (a << 8) | b : (b << 8) | a;
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 < bytes.size()) {
        const char32_t lo = unit(i + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          i += 2;
          continue;
        }
      }
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < bytes.size()) append_utf8(out, kReplacement);
  return out;
}

std::string decode_quote_body(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return to_valid_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return utf16_to_utf8(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return utf16_to_utf8(bytes.substr(2), true);
  return gbk_to_utf8(bytes);
}

}  // namespace bv
