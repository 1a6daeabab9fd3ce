#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace bv::json {

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Whole numbers below 2^53 are their own shortest form: written as integers
  // with ".0", the same text the general path gives, at a fraction of its cost.
  if (d != 0 && std::fabs(d) < 9007199254740992.0 && d == std::trunc(d)) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    out.append(buf, r.ptr);
    out += ".0";
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf is "[-]d[.ddd]e[+-]XX": take the digits and the exponent apart.
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int len = 0;
  const char* e = p;
  while (*e != 'e') {
    if (*e != '.') digits[len++] = *e;
    ++e;
  }
  int exp10 = 0;
  std::from_chars(e + 1 + (e[1] == '+'), res.ptr, exp10);
  // value = 0.d1d2... * 10^kk
  const int kk = exp10 + 1;
  if (kk > 0 && kk <= 16) {
    if (len <= kk) {
      out.append(digits, static_cast<std::size_t>(len));
      out.append(static_cast<std::size_t>(kk - len), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(kk));
      out += '.';
      out.append(digits + kk, static_cast<std::size_t>(len - kk));
    }
  } else if (kk <= 0 && kk > -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(len));
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(len - 1));
    }
    out += 'e';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

namespace {

// True when one of the 8 bytes is below 0x20, a quote or a backslash.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & high; };
  return ((w - ones * 0x20) & ~w & high) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
}

void append_escape(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

}  // namespace

void append_string_literal(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Most text needs no escape: look a word at a time, the last short word
  // padded with a letter, and copy it whole when nothing needs one.
  const char* q = p;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (word_needs_escape(w)) break;
    q += 8;
  }
  if (end - q < 8) {
    std::uint64_t w = 0x6161616161616161ULL;
    std::memcpy(&w, q, static_cast<std::size_t>(end - q));
    if (!word_needs_escape(w)) q = end;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  if (q == end) {
    out.append(p, s.size());
    out += '"';
    return;
  }
  const char* run = p;
  for (p = q; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') {
      out.append(run, p);
      append_escape(out, c);
      run = p + 1;
    }
  }
  out.append(run, end);
  out += '"';
}

std::size_t TextOut::item_prefix(char* buf) {
  const std::size_t level = stack_.size();
  std::uint8_t& f = stack_.back();
  std::size_t n = 0;
  if (f & kHasItems) buf[n++] = ',';
  f |= kHasItems;
  if (pretty_) {
    buf[n++] = '\n';
    std::memset(buf + n, ' ', level * 2);
    n += level * 2;
  }
  return n;
}

void TextOut::field_key(std::string_view, std::string_view quoted) {
  // Separator, indent, name and colon in one append: a saved state is
  // mostly record fields.
  char buf[192];
  if (quoted.size() <= 96 && stack_.size() <= 40) {
    std::size_t n = item_prefix(buf);
    std::memcpy(buf + n, quoted.data(), quoted.size());
    n += quoted.size();
    if (pretty_) buf[n++] = ' ';
    out_.append(buf, n);
    return;
  }
  next_item();
  out_.append(quoted.data(), quoted.size());
  if (pretty_) out_ += ' ';
}

void TextOut::key(std::string_view k) {
  // Record keys are short plain words: assemble separator, indent and key in
  // one buffer and append once.
  char buf[192];
  if (k.size() <= 64 && stack_.size() <= 48) {
    bool plain = true;
    for (char ch : k) plain &= static_cast<unsigned char>(ch) >= 0x20 && ch != '"' && ch != '\\';
    if (plain) {
      std::size_t n = item_prefix(buf);
      buf[n++] = '"';
      std::memcpy(buf + n, k.data(), k.size());
      n += k.size();
      buf[n++] = '"';
      buf[n++] = ':';
      if (pretty_) buf[n++] = ' ';
      out_.append(buf, n);
      return;
    }
  }
  next_item();
  append_string_literal(out_, k);
  out_ += pretty_ ? ": " : ":";
}

void TextOut::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextOut::uinteger(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void write_to(std::string& out, const Json& value, Style style) {
  TextOut sink(out, style);
  emit_json(value, sink);
}

std::string write(const Json& value, Style style) {
  std::string out;
  out.reserve(128);
  write_to(out, value, style);
  return out;
}

}  // namespace bv::json
