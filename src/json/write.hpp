// The one JSON writer: pretty for the data files, compact for messages and
// replies. Byte-exact: keys in stored order, raw UTF-8, shortest round-trip
// floats with ".0" on whole numbers, non-finite floats as null.
//
// Records are emitted through a sink: TextOut writes text straight away (the
// state file, no intermediate tree), TreeOut builds a Json value (views that
// are assembled further at run time). Both take the same calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace bv::json {

enum class Style { Compact, Pretty };

// Pretty output has no trailing newline; files add their own.
std::string write(const Json& value, Style style = Style::Compact);
void write_to(std::string& out, const Json& value, Style style = Style::Compact);

// Shortest decimal that reads back to the same double, fixed notation from
// 1e-5 up to below 1e16 ("60.0", "0.604"), exponent form outside ("1e16",
// "1.5e-7").
std::string format_double(double d);
void append_double(std::string& out, double d);

// Appends s as a JSON string literal (quotes included).
void append_string_literal(std::string& out, std::string_view s);

// Appends a member without looking for an existing key.
inline void append_member(Json& obj, std::string_view key, Json value) {
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(obj.get_ref<Json::object_t&>());
  members.emplace_back(std::string(key), std::move(value));
}

// What writing a record can fail on: a non-finite number where the value is
// not optional (it would be written as null and not read back).
struct WriteCtx {
  std::optional<std::string> error;
  std::string_view current_key;
  void non_finite() {
    if (!error) error = "value is not a finite number: " + std::string(current_key);
  }
};

class TextOut : public WriteCtx {
 public:
  TextOut(std::string& out, Style style) : out_(out), pretty_(style == Style::Pretty) {}

  void begin_object(std::size_t = 0) { open('{', false); }
  void end_object() { close('}'); }
  void begin_array() { open('[', true); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  // A record field name, known to need no escape, with `quoted` its text
  // ready to write: the name in quotes and the colon.
  void field_key(std::string_view, std::string_view quoted);
  void null() { scalar("null"); }
  void boolean(bool b) { scalar(b ? "true" : "false"); }
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void number(double d) {
    before_value();
    append_double(out_, d);
  }
  void string(std::string_view s) {
    before_value();
    append_string_literal(out_, s);
  }
  // A value written earlier by a compact TextOut, put in as it stands; or,
  // after defer_raw, only noted with the place it belongs at, so the caller
  // can send it from where it is kept instead of copying it.
  void raw(std::string_view compact_json) {
    before_value();
    if (deferred_) deferred_->emplace_back(out_.size(), compact_json);
    else out_.append(compact_json.data(), compact_json.size());
  }
  void defer_raw(std::vector<std::pair<std::size_t, std::string_view>>* at) { deferred_ = at; }

 private:
  static constexpr std::uint8_t kArray = 1, kHasItems = 2;
  std::string& out_;
  bool pretty_;
  std::vector<std::pair<std::size_t, std::string_view>>* deferred_ = nullptr;
  std::vector<std::uint8_t> stack_;

  // The separator and (pretty) the indent of the next member, into `buf`
  // (room for 2 + 2 * depth bytes); their length.
  std::size_t item_prefix(char* buf);
  void newline_indent(std::size_t level) {
    out_ += '\n';
    out_.append(level * 2, ' ');
  }
  void next_item() {
    std::uint8_t& f = stack_.back();
    if (f & kHasItems) out_ += ',';
    f |= kHasItems;
    if (pretty_) newline_indent(stack_.size());
  }
  void before_value() {
    if (!stack_.empty() && (stack_.back() & kArray)) next_item();
  }
  void scalar(std::string_view text) {
    before_value();
    out_ += text;
  }
  void open(char c, bool array) {
    before_value();
    out_ += c;
    stack_.push_back(array ? kArray : 0);
  }
  void close(char c) {
    const bool had_items = stack_.back() & kHasItems;
    stack_.pop_back();
    if (pretty_ && had_items) newline_indent(stack_.size());
    out_ += c;
  }
};

class TreeOut : public WriteCtx {
 public:
  // `members` is a size hint: keys are const in the member vector, so growing
  // it copies them.
  void begin_object(std::size_t members = 0) {
    push(Json::object());
    if (members) stack_.back()->get_ref<Json::object_t&>().reserve(members);
  }
  void end_object() { stack_.pop_back(); }
  void begin_array() { push(Json::array()); }
  void end_array() { stack_.pop_back(); }
  void key(std::string_view k) { key_.assign(k); }
  void field_key(std::string_view k, std::string_view) { key(k); }
  void null() { place(nullptr); }
  void boolean(bool b) { place(b); }
  void integer(std::int64_t v) { place(v); }
  void uinteger(std::uint64_t v) { place(v); }
  void number(double d) { place(d); }
  void string(std::string_view s) { place(std::string(s)); }

  Json take() { return std::move(root_); }

 private:
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;

  Json& place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return arr.back();
    }
    append_member(top, key_, std::move(v));
    return top.get_ref<Json::object_t&>().back().second;
  }
  void push(Json container) { stack_.push_back(&place(std::move(container))); }
};

// Emits a parsed value through a sink.
template <class Out>
void emit_json(const Json& v, Out& out) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::boolean: out.boolean(v.get<bool>()); return;
    case T::number_integer: out.integer(v.get<std::int64_t>()); return;
    case T::number_unsigned: out.uinteger(v.get<std::uint64_t>()); return;
    case T::number_float: out.number(v.get<double>()); return;
    case T::string: out.string(v.get_ref<const std::string&>()); return;
    case T::array:
      out.begin_array();
      for (const auto& e : v.get_ref<const Json::array_t&>()) emit_json(e, out);
      out.end_array();
      return;
    case T::object:
      out.begin_object();
      for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
        out.key(k);
        emit_json(e, out);
      }
      out.end_object();
      return;
    default: out.null(); return;
  }
}

}  // namespace bv::json
