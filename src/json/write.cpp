#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace bv::json {

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and exponent.
  std::string out;
  std::size_t p = 0;
  if (sci[0] == '-') {
    out += '-';
    p = 1;
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = p; k < epos; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Value = 0.d1d2... * 10^kk
  int len = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  if (kk > 0 && kk <= 16) {
    if (len <= kk) {
      out += digits;
      out.append(static_cast<std::size_t>(kk - len), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(kk));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(kk));
    }
  } else if (kk <= 0 && kk > -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_string_literal(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

void indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void emit(std::string& out, const Json& v, Style style, int level) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_float:
      out += format_double(v.get<double>());
      return;
    case T::string:
      append_string_literal(out, v.get_ref<const std::string&>());
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      const auto& arr = v.get_ref<const Json::array_t&>();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) indent(out, level + 1);
        emit(out, e, style, level + 1);
      }
      if (style == Style::Pretty) indent(out, level);
      out += ']';
      return;
    }
    case T::object: {
      const auto& obj = v.get_ref<const Json::object_t&>();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : obj) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) indent(out, level + 1);
        append_string_literal(out, k);
        out += style == Style::Pretty ? ": " : ":";
        emit(out, e, style, level + 1);
      }
      if (style == Style::Pretty) indent(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

void write_to(std::string& out, const Json& value, Style style) { emit(out, value, style, 0); }

std::string write(const Json& value, Style style) {
  std::string out;
  out.reserve(128);
  write_to(out, value, style);
  return out;
}

}  // namespace bv::json
