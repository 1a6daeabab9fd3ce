/*
 * Turns JSON text into a value by recursive descent, and finds the place of a value in the text
 * again from its path. The parser shares one cursor, one error slot and one stack of open
 * containers among its methods: the first fault ends the descent, and what was read before it
 * stays in the result. Values carry no offsets, so locate scans the text anew, counting members
 * and elements as they stand there, and position_of turns the offset into line and column.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "json/json.hpp"
#include "runtime/text.hpp"

namespace bv::json {

TextPos position_of(std::string_view text, std::size_t offset) {
  TextPos pos;
  pos.offset = offset;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start + 1;
  return pos;
}

std::string ParseError::message() const {
  return reason + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using Object = Json::object_t;
using Members = std::vector<std::pair<const std::string, Json>>;

// Reaches the vector beneath ordered_json's object type, because the object's own emplace searches
// for the key and will not add it twice. DupKeys::Keep relies on appending without that search.
Members& members_of(Json& obj) { return static_cast<Members&>(obj.get_ref<Object&>()); }

// How much of a value is left after a fault. FailedEmpty means there is nothing to keep, so the
// caller removes the slot it made for it; FailedInside means a container was begun and its
// finished parts stay.
enum class Status { Ok, FailedEmpty, FailedInside };

// Good for one run, since the cursor is not reset. The value methods start with the cursor on the
// first byte of their value and, on success, leave it just behind the last one.
class Parser {
 public:
  Parser(std::string_view text, DupKeys mode) : t_(text), mode_(mode) {}

  ParseResult run() {
    ParseResult r;
    skip_ws();
    Status s = value(r.value, 0);
    r.has_value = s != Status::FailedEmpty;
    if (s == Status::Ok) {
      skip_ws();
      // The root is complete here, so has_value stays true and no container is open: a reader can
      // still check the whole value despite this fault.
      if (i_ < t_.size()) fail("trailing characters");
    }
    if (err_) {
      r.error = std::move(err_);
      if (s == Status::FailedEmpty) r.value = Json();
      r.open.assign(stack_.begin(), stack_.end());
    }
    return r;
  }

 private:
  std::string_view t_;
  DupKeys mode_;
  std::size_t i_ = 0;
  std::optional<ParseError> err_;
  std::vector<const Json*> stack_;

  bool fail(const char* reason, std::size_t at) {
    // Keeps the first fault if another is reported later. The constant false lets bool methods
    // return the call directly, while the others put their Status after a comma.
    if (!err_) err_ = ParseError{reason, position_of(t_, at)};
    return false;
  }
  bool fail(const char* reason) { return fail(reason, i_); }

  void skip_ws() {
    while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
  }

  Status value(Json& out, std::size_t depth) {
    if (i_ >= t_.size()) return fail("EOF while parsing a value"), Status::FailedEmpty;
    char c = t_[i_];
    switch (c) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return Status::FailedEmpty;
        out = std::move(s);
        return Status::Ok;
      }
      case 't': return literal("true", Json(true), out);
      case 'f': return literal("false", Json(false), out);
      case 'n': return literal("null", Json(nullptr), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out) ? Status::Ok : Status::FailedEmpty;
        return fail("expected value"), Status::FailedEmpty;
    }
  }

  Status literal(std::string_view word, Json v, Json& out) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      // Text that breaks off inside the word is told apart from a wrong letter: "tru" is an EOF
      // fault at the end, "trux" an unexpected value at offset 3.
      if (i_ + k >= t_.size()) return fail("EOF while parsing a value", t_.size()), Status::FailedEmpty;
      if (t_[i_ + k] != word[k]) return fail("expected value", i_ + k), Status::FailedEmpty;
    }
    i_ += word.size();
    out = std::move(v);
    return Status::Ok;
  }

  bool number(Json& out) {
    std::size_t start = i_;
    bool neg = false;
    if (t_[i_] == '-') {
      neg = true;
      ++i_;
    }
    auto digit = [&] { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; };
    if (i_ >= t_.size()) return fail("EOF while parsing a value");
    if (!digit()) return fail("invalid number");
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then refused
    // by whoever called, at the root as trailing characters.
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    bool is_float = false;
    bool neg_exp = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= t_.size()) return fail("EOF while parsing a value");
      if (!digit()) return fail("invalid number");
      while (digit()) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) {
        neg_exp = t_[i_] == '-';
        ++i_;
      }
      if (i_ >= t_.size()) return fail("EOF while parsing a value");
      if (!digit()) return fail("invalid number");
      while (digit()) ++i_;
    }
    const char* b = t_.data() + start;
    const char* e = t_.data() + i_;
    if (!is_float) {
      if (neg) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(b, e, v);
        if (ec == std::errc() && p == e) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(b, e, v);
        if (ec == std::errc() && p == e) {
          out = v;
          return true;
        }
      }
    }
    // Integers that did not fit 64 bits come here too, so 18446744073709551616 is read as a
    // double.
    double d = 0;
    auto [p, ec] = std::from_chars(b, e, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no finite value and is refused.
      if (!neg_exp) return fail("number out of range", start);
      d = neg ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != e || !std::isfinite(d)) {
      return fail("number out of range", start);
    }
    out = d;
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= t_.size()) return fail("EOF while parsing a string");
      char c = t_[i_];
      std::uint32_t v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return fail("invalid escape");
      cp = cp * 16 + v;
      ++i_;
    }
    return true;
  }

  // Length of the valid UTF-8 sequence at i_, or 0.
  std::size_t utf8_len() const {
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(t_[i_ + k]); };
    unsigned char c = u(0);
    std::size_t n;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms, and bytes above F4 only code points past
    // U+10FFFF, so neither is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (i_ + n > t_.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
      if ((u(k) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (u(k) & 0x3F);
    }
    // The lead byte alone does not rule out every bad form: E0 80 80 decodes to 0, which needs no
    // three bytes, and F4 90 80 80 to 0x110000, past the last code point.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    // Surrogate halves are not characters in UTF-8; ED A0 80 would give 0xD800.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
  }

  bool string(std::string& s) {
    ++i_;  // opening quote
    for (;;) {
      std::size_t run = i_;
      while (i_ < t_.size()) {
        unsigned char c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      // Copies a run of plain ASCII in one go; the byte that ended the run is handled below, and
      // then the next run starts.
      s.append(t_.data() + run, i_ - run);
      if (i_ >= t_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t n = utf8_len();
        if (n == 0) return fail("invalid unicode code point");
        s.append(t_.data() + i_, n);
        i_ += n;
        continue;
      }
      // backslash
      ++i_;
      if (i_ >= t_.size()) return fail("EOF while parsing a string");
      char e = t_[i_++];
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          // The cursor is already behind the "u", so this is the backslash, where a surrogate
          // fault is reported.
          std::size_t at = i_ - 2;
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", at);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') {
              // If the text ends right after the first half, or after the backslash that follows
              // it, the second half may just be cut off, which is an EOF fault. Anything else here
              // means that the half has no partner.
              if (i_ + 1 >= t_.size() && (i_ >= t_.size() || t_[i_] == '\\')) return fail("EOF while parsing a string");
              return fail("unexpected end of hex escape");
            }
            i_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", at);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(s, static_cast<char32_t>(cp));
          break;
        }
        default: return fail("invalid escape", i_ - 1);
      }
    }
  }

  Status array(Json& out, std::size_t depth) {
    // The outermost container has depth 1, so the 128th level passes and the 129th is refused.
    // That happens before the push, so a refused container is not listed as open.
    if (depth > kMaxDepth) return fail("recursion limit exceeded"), Status::FailedEmpty;
    ++i_;
    out = Json::array();
    // Failing returns leave the entry on the stack, which is how run learns what was open. The
    // address holds during the descent because a parent does not grow while one of its children is
    // being read.
    stack_.push_back(&out);
    auto& arr = out.get_ref<Json::array_t&>();
    skip_ws();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      stack_.pop_back();
      return Status::Ok;
    }
    for (;;) {
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing a list"), Status::FailedInside;
      arr.emplace_back();
      Status s = value(arr.back(), depth);
      if (s != Status::Ok) {
        // Drops the null placeholder, which readers would otherwise take for an element of the
        // text. "[1, x" leaves [1], while "[1, [2" keeps the begun child and leaves [1, [2]].
        if (s == Status::FailedEmpty) arr.pop_back();
        return Status::FailedInside;
      }
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing a list"), Status::FailedInside;
      char c = t_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < t_.size() && t_[i_] == ']') return fail("trailing comma"), Status::FailedInside;
        continue;
      }
      if (c == ']') {
        ++i_;
        stack_.pop_back();
        return Status::Ok;
      }
      return fail("expected `,` or `]`"), Status::FailedInside;
    }
  }

  Status object(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded"), Status::FailedEmpty;
    ++i_;
    out = Json::object();
    stack_.push_back(&out);
    Members& mem = members_of(out);
    std::unordered_map<std::string, std::size_t> index;  // collapse mode, large objects only
    skip_ws();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      stack_.pop_back();
      return Status::Ok;
    }
    for (;;) {
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing an object"), Status::FailedInside;
      if (t_[i_] != '"') return fail("key must be a string"), Status::FailedInside;
      std::string key;
      if (!string(key)) return Status::FailedInside;
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing an object"), Status::FailedInside;
      if (t_[i_] != ':') return fail("expected `:`"), Status::FailedInside;
      ++i_;
      skip_ws();
      std::size_t existing = SIZE_MAX;
      if (mode_ == DupKeys::Collapse) {
        // Small objects are searched in order. From 32 members on a hash index takes over, filled
        // once from the members so far and then extended with each new key.
        if (mem.size() < 32) {
          for (std::size_t k = 0; k < mem.size(); ++k)
            if (mem[k].first == key) {
              existing = k;
              break;
            }
        } else {
          if (index.empty())
            for (std::size_t k = 0; k < mem.size(); ++k) index.emplace(mem[k].first, k);
          auto it = index.find(key);
          if (it != index.end()) existing = it->second;
        }
      }
      // Even a repeated key gets a new slot at the end, so the earlier value is untouched until
      // the new one is complete. If the new one fails inside a container, both members remain.
      mem.emplace_back(existing == SIZE_MAX ? std::move(key) : std::string(key), Json());
      Status s = value(mem.back().second, depth);
      if (s != Status::Ok) {
        if (s == Status::FailedEmpty) mem.pop_back();
        return Status::FailedInside;
      }
      if (existing != SIZE_MAX) {
        // Moves the new value to the first position and drops the extra slot: {"a":1,"b":2,"a":3}
        // becomes a = 3, b = 2. No other member shifts, so the index stays right.
        mem[existing].second = std::move(mem.back().second);
        mem.pop_back();
      } else if (!index.empty()) {
        index.emplace(mem.back().first, mem.size() - 1);
      }
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing an object"), Status::FailedInside;
      char c = t_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < t_.size() && t_[i_] == '}') return fail("trailing comma"), Status::FailedInside;
        continue;
      }
      if (c == '}') {
        ++i_;
        stack_.pop_back();
        return Status::Ok;
      }
      return fail("expected `,` or `}`"), Status::FailedInside;
    }
  }
};

// A forgiving scanner for text that is known to parse up to the point wanted.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  std::string_view t_;
  std::size_t i = 0;

  bool at_end() const { return i >= t_.size(); }
  void ws() {
    while (i < t_.size() && is_ws(t_[i])) ++i;
  }
  bool expect(char c) {
    ws();
    if (at_end() || t_[i] != c) return false;
    ++i;
    return true;
  }
  bool skip_string() {
    ++i;
    while (i < t_.size()) {
      if (t_[i] == '\\') {
        // Steps over the escaped character too, so that \" does not end the string. This can carry
        // i past the end of the text, which is why the end tests compare by order and not for
        // equality.
        i += 2;
        continue;
      }
      if (t_[i] == '"') {
        ++i;
        return true;
      }
      ++i;
    }
    return false;
  }
  bool skip_value() {
    ws();
    if (at_end()) return false;
    char c = t_[i];
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      // One counter serves both kinds of bracket, as the parser has already checked that they
      // match. Strings are skipped whole, so brackets inside them do not count.
      int depth = 0;
      while (i < t_.size()) {
        char d = t_[i];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          --depth;
          if (depth == 0) {
            ++i;
            return true;
          }
        }
        ++i;
      }
      return false;
    }
    while (i < t_.size() && !is_ws(t_[i]) && t_[i] != ',' && t_[i] != ']' && t_[i] != '}') ++i;
    return true;
  }
};

}  // namespace

ParseResult parse(std::string_view text, DupKeys mode) { return Parser(text, mode).run(); }

// Each segment enters one container, skips `index` members or elements and stops at the next. In
// {"x":0,"a":[5,7]} the path a[1] skips "x":0, enters the array, skips the 5 and ends at offset
// 14. None is returned when the text does not have the shape the path asks for.
std::optional<std::size_t> locate(std::string_view text, const std::vector<PathSeg>& path, Spot spot) {
  Scanner s(text);
  s.ws();
  for (std::size_t n = 0; n < path.size(); ++n) {
    const PathSeg& seg = path[n];
    bool last = n + 1 == path.size();
    if (!s.expect(seg.member ? '{' : '[')) return std::nullopt;
    for (std::size_t k = 0; k < seg.index; ++k) {
      if (seg.member) {
        s.ws();
        if (s.at_end() || s.t_[s.i] != '"' || !s.skip_string() || !s.expect(':')) return std::nullopt;
      }
      if (!s.skip_value() || !s.expect(',')) return std::nullopt;
    }
    s.ws();
    if (seg.member) {
      // Only a last segment that is a member has a key to point at; otherwise Spot::Key falls back
      // to the start of the value.
      if (last && spot == Spot::Key) return s.i;
      if (s.at_end() || s.t_[s.i] != '"' || !s.skip_string() || !s.expect(':')) return std::nullopt;
      s.ws();
    }
  }
  if (spot != Spot::End) return s.i;
  std::size_t start = s.i;
  // A value that was never closed has its end where the text stops. Otherwise the cursor is one
  // past the value, and stepping back gives its last byte: 5 for "[1, 2]".
  if (!s.skip_value()) return text.size();
  return s.i > start ? s.i - 1 : s.i;
}

std::string path_text(const std::vector<PathSeg>& path) {
  std::string out;
  for (const auto& seg : path) {
    if (seg.member) {
      if (!out.empty()) out += '.';
      out += seg.key;
    } else {
      out += '[' + std::to_string(seg.index) + ']';
    }
  }
  return out;
}

bool equal_values(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // With distinct keys, equal sizes and every key of `a` found in `b` leave no room for a key
    // that only `b` has, so one direction is enough.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !equal_values(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!equal_values(a[k], b[k])) return false;
    return true;
  }
  // Numbers are compared by value across their kinds here, so an integer 1 equals 1.0.
  return a == b;
}

}  // namespace bv::json
