/*
 * Scans and rewrites byte strings as UTF-8 or ASCII without any locale. Unicode trimming,
 * character-class tests and validation share decode_at(), which checks only lead and continuation
 * bits, so is_valid_utf8() adds the overlong, surrogate and range tests itself. to_valid_utf8()
 * uses sequence_at() instead, since it must know how long each faulty part is. The trimming
 * functions return views into the caller's buffer, which must outlive them.
 */
#include "runtime/text.hpp"

#include <cstddef>

namespace bv {

namespace {

// Decodes the code point that starts at s[i]; len is 0 for a malformed one.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4.
  // A stray continuation byte gives 0 and is reported as malformed.
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  len = 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload bits: for E3 80 80, n is 3, 0xE3 & 0x0F is 3, and two
  // shifts by six give U+3000.
  char32_t cp = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, len);
    // decode_at() accepts a longer form than needed: E0 80 AF decodes to U+002F with len 3, and
    // 0x2F < 0x800 marks it overlong.
    const bool overlong = (len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    if (len == 0 || overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || b == 0xC0 || b == 0xC1) return false;
    i += len;
  }
  return true;
}

namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed;
// then `prefix` is the length of its longest well-formed start (at least 1),
// which counts as one fault (the "maximal subpart" rule).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& prefix) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  // Narrowing this range rejects bad values without decoding: after E0 and F0 it shuts out
  // overlong forms, after ED surrogates, and after F4 values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    prefix = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
  }
  if (k == n) return n;
  // k bytes fitted before the mismatch or the end of input. For E2 82 41, k is 2, so E2 82 becomes
  // one U+FFFD and scanning resumes at 41.
  prefix = k;
  return 0;
}

}  // namespace

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t prefix = 0;
    if (const std::size_t len = sequence_at(s, i, prefix)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += prefix;
    }
  }
  return out;
}

std::string_view trim_ascii_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, begin, len);
    if (len == 0 || !is_unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const char32_t c = decode_at(s, start, len);
    // The code point must fill start to end exactly; a stray continuation byte after a valid
    // character makes len differ and stops the trim, so malformed bytes are kept.
    if (len != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii_char(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
  return true;
}

bool starts_with_ignoring_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equal_ignoring_ascii_case(s.substr(0, prefix.size()), prefix);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the input: "%4" stays as it is, while "%41" gives 4 * 16 + 1 =
    // 65, 'A'. Decoded bytes are not scanned again, so "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Continuation bytes (10xxxxxx) are skipped, so a well-formed character counts once, by its lead
// byte.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

// Whether any well-formed code point of `s` satisfies `pred`; ill-formed
// bytes are skipped.
template <class Pred>
bool any_code_point(std::string_view s, Pred pred) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, i, len);
    // Advances one byte only, so a valid character right after a broken lead byte is still tested.
    if (len == 0) {
      ++i;
      continue;
    }
    if (pred(c)) return true;
    i += len;
  }
  return false;
}

}  // namespace

bool has_control_char(std::string_view s) {
  return any_code_point(s, [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); });
}

bool has_unicode_space(std::string_view s) { return any_code_point(s, is_unicode_space); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Four, six and six payload bits: U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace bv
