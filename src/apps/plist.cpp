/*
 * Pulls wanted string values out of binary, XML and strings-table text, each form with its own
 * scanner that fills the same kind of map. The binary road checks the trailer once, then goes from
 * object number to offset, marker and payload, checking ranges at each step because numbers in the
 * file may point anywhere. The XML road walks tags with two depth counters and a remembered key.
 * The strings-table road runs a small cursor class over tokens. Bad input ends a scan early, and
 * the values found so far are kept.
 */
#include "apps/plist.hpp"

#include <limits>

#include "runtime/text.hpp"

namespace bv::apps {

namespace {

constexpr std::string_view kMagic = "bplist00";

// Big-endian: the bytes 01 02 give 258. The caller must have checked that `at + n` lies within the
// bytes and that `n` is at most 8, or high bytes would be shifted out.
std::uint64_t read_be(std::string_view b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return v;
}

bool valid_width(unsigned w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// a * b + c without overflow, or none.
std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing before multiplying detects the overflow without causing it; a zero `b` is let through
  // first because it cannot be a divisor.
  if (b != 0 && a > kMax / b) return std::nullopt;
  const std::uint64_t m = a * b;
  if (m > kMax - c) return std::nullopt;
  return m + c;
}

// Offset of an object's marker byte.
std::optional<std::uint64_t> object_offset(const BplistFile& f, std::uint64_t object) {
  if (object >= f.object_count) return std::nullopt;
  auto entry = mul_add(object, f.offset_size, f.table_offset);
  if (!entry || *entry + f.offset_size > f.bytes.size()) return std::nullopt;
  const std::uint64_t o = read_be(f.bytes, static_cast<std::size_t>(*entry), f.offset_size);
  // Objects sit between the 8-byte magic and the offset table, so an offset outside that span
  // cannot be a marker. This also makes the marker read in `read_marker` stay within the bytes.
  if (o < 8 || o >= f.table_offset) return std::nullopt;
  return o;
}

struct Marker {
  unsigned type = 0;
  std::uint64_t count = 0;
  std::uint64_t data = 0;  // offset of the first byte after the marker and its count
};

// The marker's high four bits are the type and the low four the count. A count of 15 means that an
// integer object with the real count follows. The bytes 5F 10 14 at offset 50 give type 5, count
// 20 and data at 53.
std::optional<Marker> read_marker(const BplistFile& f, std::uint64_t object) {
  auto o = object_offset(f, object);
  if (!o) return std::nullopt;
  const auto m = static_cast<unsigned char>(f.bytes[*o]);
  Marker mk{static_cast<unsigned>(m >> 4), static_cast<std::uint64_t>(m & 0x0F), *o + 1};
  if (mk.count == 15) {
    if (mk.data >= f.bytes.size()) return std::nullopt;
    const auto im = static_cast<unsigned char>(f.bytes[mk.data]);
    if (im < 0x10 || im > 0x13) return std::nullopt;
    // The low two bits are a power of two: 0x10 to 0x13 mean a count of 1, 2, 4 or 8 bytes.
    const std::size_t n = std::size_t{1} << (im & 0x3);
    if (mk.data + 1 + n > f.bytes.size()) return std::nullopt;
    mk.count = read_be(f.bytes, static_cast<std::size_t>(mk.data + 1), n);
    mk.data += 1 + n;
  }
  return mk;
}

// Unicode White_Space, plus U+FEFF where `bom` is set.
bool is_space_cp(char32_t c, bool bom) {
  if (c == 0xFEFF) return bom;
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one character of valid UTF-8 at `i`; returns its length.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is shortened to the bytes that are there, so the
  // loop below does not read past the end.
  if (i + n > s.size()) n = s.size() - i;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n == 0 ? 1 : n;
}

bool is_hex(char c) { return hex_digit_value(c) >= 0; }

// Comparing sizes is enough because the readers insert only wanted keys and a map holds each key
// once. An empty wanted set therefore counts as complete.
bool all_wanted(const PlistValues& r, const WantedKeys& w) { return r.size() >= w.size(); }

void put(PlistValues& r, const WantedKeys& wanted, std::string key, std::string value) {
  if (!wanted.contains(key)) return;
  r.emplace(std::move(key), std::move(value));
}

}  // namespace

// ---------------------------------------------------------------------------
// Binary

std::optional<BplistFile> open_bplist(std::string_view b) {
  const std::size_t n = b.size();
  // The smallest size is the 8-byte magic plus the 32-byte trailer. It also keeps the subtractions
  // from `n` below from wrapping.
  if (n < 40 || b.substr(0, 8) != kMagic) return std::nullopt;
  BplistFile f;
  f.bytes = b;
  f.offset_size = static_cast<std::uint8_t>(b[n - 26]);
  f.ref_size = static_cast<std::uint8_t>(b[n - 25]);
  if (!valid_width(f.offset_size) || !valid_width(f.ref_size)) return std::nullopt;
  f.object_count = read_be(b, n - 24, 8);
  f.top_object = read_be(b, n - 16, 8);
  f.table_offset = read_be(b, n - 8, 8);
  // This refuses an empty object table too, since no index is below zero.
  if (f.top_object >= f.object_count) return std::nullopt;
  // The table must end where the trailer starts or earlier. With 10 objects, 2-byte offsets and a
  // table at 200 it ends at 220, so the file needs at least 252 bytes.
  auto table_end = mul_add(f.object_count, f.offset_size, f.table_offset);
  if (f.table_offset < 8 || !table_end || *table_end > n - 32) return std::nullopt;
  return f;
}

std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> bplist_dict_entries(const BplistFile& f,
                                                                                        std::uint64_t object) {
  auto mk = read_marker(f, object);
  // A count above the number of objects is refused, which together with the range checks below
  // bounds the memory reserved for the pairs.
  if (!mk || mk->type != 0xD || mk->count > f.object_count) return std::nullopt;
  // All key references come first, then all value references. With 3 entries, 1-byte references
  // and data at 100, the keys are at 100 to 102 and the values at 103 to 105.
  auto keys_end = mul_add(mk->count, f.ref_size, mk->data);
  if (!keys_end) return std::nullopt;
  auto values_end = mul_add(mk->count, f.ref_size, *keys_end);
  if (!values_end || *values_end > f.table_offset) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(static_cast<std::size_t>(mk->count));
  for (std::uint64_t k = 0; k < mk->count; ++k) {
    const auto kr = read_be(f.bytes, static_cast<std::size_t>(mk->data + k * f.ref_size), f.ref_size);
    const auto vr = read_be(f.bytes, static_cast<std::size_t>(*keys_end + k * f.ref_size), f.ref_size);
    // The references are stored unchecked; `object_offset` refuses one that is out of range when
    // the object is looked up.
    out.emplace_back(kr, vr);
  }
  return out;
}

std::optional<std::string> bplist_string(const BplistFile& f, std::uint64_t object) {
  auto mk = read_marker(f, object);
  if (!mk) return std::nullopt;
  if (mk->type == 0x5 || mk->type == 0x7) {
    // Testing the count alone first keeps the sum after it from wrapping around.
    if (mk->count > f.table_offset || mk->data + mk->count > f.table_offset) return std::nullopt;
    std::string_view s = f.bytes.substr(static_cast<std::size_t>(mk->data), static_cast<std::size_t>(mk->count));
    if (!is_valid_utf8(s)) return std::nullopt;
    return std::string(s);
  }
  if (mk->type == 0x6) {
    // For this type the count is in 16-bit units, not bytes, so the payload is twice as long. The
    // units are big-endian, hence the `false` passed below.
    auto end = mul_add(mk->count, 2, mk->data);
    if (!end || *end > f.table_offset) return std::nullopt;
    return decode_utf16_text(
        f.bytes.substr(static_cast<std::size_t>(mk->data), static_cast<std::size_t>(mk->count * 2)), false);
  }
  return std::nullopt;
}

PlistValues bplist_dict_strings(const BplistFile& f, std::uint64_t object, const WantedKeys& wanted) {
  PlistValues out;
  auto entries = bplist_dict_entries(f, object);
  if (!entries || wanted.empty()) return out;
  for (const auto& [kr, vr] : *entries) {
    auto key = bplist_string(f, kr);
    if (!key || !wanted.contains(*key)) continue;
    if (out.contains(*key)) continue;
    auto value = bplist_string(f, vr);
    // A key whose value is no readable string is not recorded, so a later duplicate of that key
    // can still supply one.
    if (!value) continue;
    out.emplace(std::move(*key), std::move(*value));
    if (all_wanted(out, wanted)) break;
  }
  return out;
}

PlistValues read_binary_plist_values(std::string_view bytes, const WantedKeys& wanted) {
  auto f = open_bplist(bytes);
  if (!f) return {};
  return bplist_dict_strings(*f, f->top_object, wanted);
}

// ---------------------------------------------------------------------------
// Texts

std::optional<std::string> decode_utf16_text(std::string_view b, bool little_endian) {
  if (b.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(b.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
    // Here `lo` is simply the first byte and `hi` the second; the byte order decides which of them
    // is shifted up.
    return little_endian ? (char32_t(hi) << 8 | lo) : (char32_t(lo) << 8 | hi);
  };
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= b.size()) return std::nullopt;
      char32_t l = unit(i + 2);
      if (l < 0xDC00 || l > 0xDFFF) return std::nullopt;
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
      // extra step after it skips the second unit, which would otherwise be refused as unpaired.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string decode_xml_text(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '&') {
      out += t[i++];
      continue;
    }
    const std::size_t semi = t.find(';', i + 1);
    if (semi == std::string_view::npos) {
      out += t[i++];
      continue;
    }
    // The name runs to the next semicolon however far away it is. In "&x &lt;" the first name is
    // "x &lt", which is unknown, so only the ampersand is copied and the scan goes on to decode
    // "&lt;" as usual.
    const std::string_view name = t.substr(i + 1, semi - i - 1);
    std::optional<char32_t> ch;
    if (name == "lt") ch = U'<';
    else if (name == "gt") ch = U'>';
    else if (name == "amp") ch = U'&';
    else if (name == "quot") ch = U'"';
    else if (name == "apos") ch = U'\'';
    else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint64_t v = 0;
      bool good = !digits.empty();
      for (char c : digits) {
        const int d = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) {
          good = false;
          break;
        }
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
        // Checking after every digit stops a long run of digits before `v` can overflow.
        if (v > 0x10FFFF) {
          good = false;
          break;
        }
      }
      if (good && !(v >= 0xD800 && v <= 0xDFFF)) ch = static_cast<char32_t>(v);
    }
    if (ch) {
      append_utf8(out, *ch);
      // The scan resumes after the reference, so decoded text is not decoded again: "&amp;lt;"
      // becomes "&lt;".
      i = semi + 1;
    } else {
      out += t[i++];
    }
  }
  return out;
}

std::optional<std::string> clean_plist_text(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("$(") || t.starts_with("${")) return std::nullopt;
  if (t.find("\xEF\xBF\xBD") != std::string_view::npos || has_control_char(t)) return std::nullopt;
  return std::string(t);
}

// ---------------------------------------------------------------------------
// XML

PlistValues read_xml_plist_values(std::string_view b, const WantedKeys& wanted) {
  PlistValues out;
  if (!is_valid_utf8(b)) return out;
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  // `d` counts open dictionaries and `a` open arrays. Only at `d == 1` and `a == 0` is the scan
  // directly inside the outer dictionary, where keys and strings count. `pending` holds a wanted
  // key that still waits for its value.
  long d = 0, a = 0;
  std::optional<std::string> pending;
  auto top = [&] { return d == 1 && a == 0; };
  std::size_t i = 0;
  while (true) {
    const std::size_t lt = b.find('<', i);
    if (lt == std::string_view::npos) break;
    const std::string_view rest = b.substr(lt);
    auto skip_to = [&](std::string_view end) {
      const std::size_t e = b.find(end, lt);
      if (e == std::string_view::npos) return false;
      i = e + end.size();
      return true;
    };
    if (rest.starts_with("<!--")) {
      // The search starts behind the opening mark, so the dashes of "<!-->" are not taken for the
      // end of the comment.
      if (b.find("-->", lt + 4) == std::string_view::npos) break;
      i = b.find("-->", lt + 4) + 3;
      continue;
    }
    if (rest.starts_with("<?")) {
      if (b.find("?>", lt + 2) == std::string_view::npos) break;
      i = b.find("?>", lt + 2) + 2;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (b.find("]]>", lt + 9) == std::string_view::npos) break;
      i = b.find("]]>", lt + 9) + 3;
      continue;
    }
    // This must come after the comment and CDATA tests, because both also begin with "<!" and may
    // contain a ">" before their real end.
    if (rest.starts_with("<!")) {
      if (!skip_to(">")) break;
      continue;
    }
    const std::size_t gt = b.find('>', lt);
    if (gt == std::string_view::npos) break;
    i = gt + 1;
    std::string_view inner = b.substr(lt + 1, gt - lt - 1);
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!inner.empty() && ws(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && ws(inner.back())) inner.remove_suffix(1);
    if (inner.empty()) continue;
    const bool closing = inner.front() == '/';
    const bool empty_elem = !closing && inner.back() == '/';
    while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
    std::size_t ne = 0;
    while (ne < inner.size() && !ws(inner[ne])) ++ne;
    const std::string_view name = inner.substr(0, ne);
    if (closing) {
      if (name == "array") {
        if (a > 0) --a;
      } else if (name == "dict") {
        // Stray closing tags must not push the depth below zero, or a later dictionary would not
        // be seen as the outer one.
        if (d > 0) --d;
        if (top()) pending.reset();
      }
      continue;
    }
    if (empty_elem) {
      // An element such as <true/> or <dict/> is a complete value: it uses up the key and leaves
      // the depth alone.
      if (top()) pending.reset();
      continue;
    }
    if (name == "dict" || name == "array") {
      // The reset has to come before the depth changes, since `top()` is false afterwards and the
      // key would survive the nested container.
      if (top()) pending.reset();
      (name == "dict" ? d : a) += 1;
      continue;
    }
    if (name == "key" && top()) {
      const std::size_t e = b.find("</key>", i);
      if (e == std::string_view::npos) break;
      std::string key = decode_xml_text(b.substr(i, e - i));
      if (wanted.contains(key)) pending = std::move(key);
      else pending.reset();
      i = e + 6;
      continue;
    }
    if (name == "string" && top()) {
      const std::size_t e = b.find("</string>", i);
      if (e == std::string_view::npos) break;
      // The first string for a key wins. The reset below runs either way, so a second string
      // without a key of its own is ignored.
      if (pending && !out.contains(*pending)) {
        out.emplace(*pending, decode_xml_text(b.substr(i, e - i)));
        if (all_wanted(out, wanted)) break;
      }
      pending.reset();
      i = e + 9;
      continue;
    }
    // Other values, such as <integer>, also use up the key. Without this, a string that follows
    // one would be stored under the wrong key.
    if (top()) pending.reset();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Strings tables

namespace {

// A forward-only cursor over text that it does not own, so the text must outlive it. `peek` may be
// called only when `at_end` is false.
class StringsReader {
 public:
  explicit StringsReader(std::string_view t) : t_(t) {}

  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }
  void advance() { ++i_; }

  void skip_filler() {
    while (i_ < t_.size()) {
      if (t_.substr(i_).starts_with("/*")) {
        const std::size_t e = t_.find("*/", i_ + 2);
        // An unclosed comment swallows the rest of the text, which ends the caller's loop.
        i_ = e == std::string_view::npos ? t_.size() : e + 2;
        continue;
      }
      if (t_.substr(i_).starts_with("//")) {
        const std::size_t e = t_.find('\n', i_ + 2);
        i_ = e == std::string_view::npos ? t_.size() : e + 1;
        continue;
      }
      char32_t cp;
      const std::size_t n = utf8_at(t_, i_, cp);
      if (!is_space_cp(cp, true)) return;
      i_ += n;
    }
  }

  bool skip_past_semicolon() {
    const std::size_t e = t_.find(';', i_);
    if (e == std::string_view::npos) return false;
    i_ = e + 1;
    return true;
  }

  std::optional<std::string> token() {
    if (at_end()) return std::nullopt;
    if (t_[i_] == '"') return quoted();
    const std::size_t start = i_;
    while (i_ < t_.size()) {
      char32_t cp;
      const std::size_t n = utf8_at(t_, i_, cp);
      // U+FEFF does not end a bare word, though `skip_filler` passes over it between tokens.
      if (cp == ';' || cp == '=' || is_space_cp(cp, false)) break;
      i_ += n;
    }
    // A ';' or '=' at the start yields no token and leaves the cursor in place. The caller must
    // stop then, or it would loop on the same character.
    if (i_ == start) return std::nullopt;
    return std::string(t_.substr(start, i_ - start));
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;

  std::optional<std::string> quoted() {
    std::string out;
    std::optional<char32_t> high;
    ++i_;
    while (true) {
      if (i_ >= t_.size()) return std::nullopt;
      const char c = t_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\') {
        high.reset();
        out += c;
        ++i_;
        continue;
      }
      if (i_ + 1 >= t_.size()) return std::nullopt;
      const char e = t_[i_ + 1];
      i_ += 2;
      if (e == 'u' || e == 'U') {
        std::size_t k = 0;
        char32_t u = 0;
        while (k < 4 && i_ < t_.size() && is_hex(t_[i_])) {
          u = (u << 4) | static_cast<char32_t>(hex_digit_value(t_[i_]));
          ++i_;
          ++k;
        }
        // With fewer than four hex digits the escape adds nothing, and the digits already read
        // stay consumed.
        if (k < 4) {
          high.reset();
          continue;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
          if (high) append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (u - 0xDC00));
          high.reset();
        } else if (u >= 0xD800 && u <= 0xDBFF) {
          high = u;
        } else {
          high.reset();
          append_utf8(out, u);
        }
        continue;
      }
      high.reset();
      if (e == 'n') out += '\n';
      else if (e == 'r') out += '\r';
      else if (e == 't') out += '\t';
      else {
        // The escaped character whole, also when it takes several bytes.
        char32_t cp;
        // The cursor is already one past the escaped character's first byte, hence the `- 1`. A
        // two-byte character moves it by one more, and an escaped quote lands here as plain text
        // instead of ending the string.
        const std::size_t n = utf8_at(t_, i_ - 1, cp);
        out.append(t_.substr(i_ - 1, n));
        i_ += n - 1;
      }
    }
  }
};

}  // namespace

PlistValues read_strings_table_values(std::string_view text, const WantedKeys& wanted) {
  PlistValues out;
  StringsReader r(text);
  while (true) {
    r.skip_filler();
    if (r.at_end()) break;
    auto key = r.token();
    if (!key) break;
    r.skip_filler();
    if (!r.at_end() && r.peek() == '=') {
      r.advance();
      r.skip_filler();
      auto value = r.token();
      if (!value) break;
      r.skip_filler();
      // The semicolon is optional: without it the next token is read as the next key.
      if (!r.at_end() && r.peek() == ';') r.advance();
      if (!out.contains(*key)) put(out, wanted, std::move(*key), std::move(*value));
      if (all_wanted(out, wanted)) break;
    } else if (!r.skip_past_semicolon()) {
      break;
    }
  }
  return out;
}

}  // namespace bv::apps
