// Record toolkit. A record is described once, by a RecordSpec specialization
// listing its fields in declaration order with how each is read when missing;
// reading (object or positional array form) and writing derive from that.
//
//   template <> struct RecordSpec<DeckState> {
//     static constexpr std::string_view name = "DeckState";
//     static constexpr auto fields = std::make_tuple(
//         req<Usize>("activePageIndex", &DeckState::activePageIndex),
//         dflt("iconVersion", &DeckState::iconVersion, [] { return std::string(); }),
//         req("pages", &DeckState::pages));
//   };
//
// A record whose missing fields all come from one default record built per
// read declares `static R record_default(const ReadCtx&)` and uses `rec(...)`
// fields.
#pragma once

#include <array>
#include <bitset>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/write.hpp"

namespace bv::json {

// ---------------------------------------------------------------------------
// Reading context and errors

struct ReadError {
  std::string message;
  std::vector<PathSeg> path;
  Spot spot = Spot::Value;
  // The read stopped at a container that the parser never closed: the fault
  // lies in the syntax after it, not in the shape.
  bool incomplete = false;
};

class ReadCtx {
 public:
  // `now_ms` is "the time of the read" that record defaults use.
  explicit ReadCtx(std::int64_t now_ms, const std::vector<const Json*>* open = nullptr) : now_(now_ms), open_(open) {}

  std::int64_t now_ms() const { return now_; }

  bool fail(std::string message, Spot spot = Spot::Value) {
    error_.message = std::move(message);
    error_.path = path_;
    error_.spot = spot;
    return false;
  }
  bool fail_incomplete() {
    error_.incomplete = true;
    return fail("incomplete value", Spot::End);
  }
  bool is_open(const Json& v) const {
    if (!open_) return false;
    for (const Json* p : *open_)
      if (p == &v) return true;
    return false;
  }

  void push_member(std::size_t index, const std::string& key) { path_.push_back({true, index, key}); }
  void push_element(std::size_t index) { path_.push_back({false, index, {}}); }
  void pop() { path_.pop_back(); }

  const ReadError& error() const { return error_; }
  ReadError take_error() { return std::move(error_); }

 private:
  std::int64_t now_;
  const std::vector<const Json*>* open_;
  std::vector<PathSeg> path_;
  ReadError error_;
};

// Message texts shared by all readers.
std::string describe_found(const Json& v);  // "integer `-1`", "string \"x\"", "map", ...
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view word, const std::string_view* words, std::size_t count);

// ---------------------------------------------------------------------------
// Codecs: one per value kind. Each has
//   static bool read(const Json&, T&, ReadCtx&);
//   template <class Out> static void emit(const T&, Out&);   (Out: TextOut or TreeOut)

template <std::size_t N>
struct Word {
  char chars[N]{};
  constexpr Word(const char (&s)[N]) {
    for (std::size_t k = 0; k < N; ++k) chars[k] = s[k];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

struct StrC {
  using type = std::string;
  static bool read(const Json& v, std::string& out, ReadCtx& c) {
    if (!v.is_string()) return c.fail(invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return true;
  }
  template <class Out>
  static void emit(const std::string& s, Out& out) {
    out.string(s);
  }
};

struct BoolC {
  using type = bool;
  static bool read(const Json& v, bool& out, ReadCtx& c) {
    if (!v.is_boolean()) return c.fail(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return true;
  }
  template <class Out>
  static void emit(bool b, Out& out) {
    out.boolean(b);
  }
};

template <class I, Word Kind>
struct IntC {
  using type = I;
  static bool read(const Json& v, I& out, ReadCtx& c) {
    using L = std::numeric_limits<I>;
    if (v.type() == Json::value_t::number_unsigned) {
      std::uint64_t u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(L::max())) return c.fail(invalid_value(v, Kind.view()));
      out = static_cast<I>(u);
      return true;
    }
    if (v.type() == Json::value_t::number_integer) {
      std::int64_t s = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<I>) {
        if (s < static_cast<std::int64_t>(L::min()) || s > static_cast<std::int64_t>(L::max()))
          return c.fail(invalid_value(v, Kind.view()));
      } else {
        if (s < 0) return c.fail(invalid_value(v, Kind.view()));
      }
      out = static_cast<I>(s);
      return true;
    }
    return c.fail(invalid_type(v, Kind.view()));
  }
  template <class Out>
  static void emit(I i, Out& out) {
    if constexpr (std::is_signed_v<I>) out.integer(i);
    else out.uinteger(i);
  }
};

using Usize = IntC<std::uint64_t, "usize">;
using U64 = IntC<std::uint64_t, "u64">;
using U32 = IntC<std::uint32_t, "u32">;
using U8 = IntC<std::uint8_t, "u8">;
using I32 = IntC<std::int32_t, "i32">;
using I64 = IntC<std::int64_t, "i64">;

struct F64 {
  using type = double;
  static bool read(const Json& v, double& out, ReadCtx& c) {
    if (!v.is_number()) return c.fail(invalid_type(v, "f64"));
    out = v.get<double>();
    return true;
  }
  template <class Out>
  static void emit(double d, Out& out) {
    if (!std::isfinite(d)) out.non_finite();
    out.number(d);
  }
};

// Enumerations: specialize EnumWords<E> with `static constexpr std::array words`
// in variant order.
template <class E>
struct EnumWords;

template <class E>
std::string_view enum_word(E e) {
  return EnumWords<E>::words[static_cast<std::size_t>(e)];
}

template <class E>
std::optional<E> enum_from_word(std::string_view w) {
  const auto& words = EnumWords<E>::words;
  for (std::size_t k = 0; k < words.size(); ++k)
    if (words[k] == w) return static_cast<E>(k);
  return std::nullopt;
}

// A word given as a string or as a one-key object whose value is null.
bool read_enum_word(const Json& v, std::string_view& word, ReadCtx& c);

template <class E>
struct EnumC {
  using type = E;
  static bool read(const Json& v, E& out, ReadCtx& c) {
    std::string_view w;
    if (!read_enum_word(v, w, c)) return false;
    auto e = enum_from_word<E>(w);
    if (!e) return c.fail(unknown_variant(w, EnumWords<E>::words.data(), EnumWords<E>::words.size()));
    // A one-key object must hold null under the word.
    if (v.is_object()) {
      const Json& inner = v.begin().value();
      if (!inner.is_null()) {
        c.push_member(0, v.begin().key());
        return c.fail(invalid_type(inner, "unit"));
      }
    }
    out = *e;
    return true;
  }
  template <class Out>
  static void emit(E e, Out& out) {
    out.string(enum_word(e));
  }
};

template <class R>
struct RecordSpec;

template <class R>
bool read_record(const Json& v, R& out, ReadCtx& c);
template <class R, class Out>
void emit_record(const R& r, Out& out);

template <class R>
struct RecC {
  using type = R;
  static bool read(const Json& v, R& out, ReadCtx& c) { return read_record(v, out, c); }
  template <class Out>
  static void emit(const R& r, Out& out) {
    emit_record(r, out);
  }
};

template <class C>
struct ListC {
  using type = std::vector<typename C::type>;
  static bool read(const Json& v, type& out, ReadCtx& c) {
    if (!v.is_array()) return c.fail(invalid_type(v, "a sequence"));
    const auto& arr = v.get_ref<const Json::array_t&>();
    out.clear();
    out.reserve(arr.size());
    for (std::size_t k = 0; k < arr.size(); ++k) {
      c.push_element(k);
      typename C::type item{};
      if (!C::read(arr[k], item, c)) return false;
      out.push_back(std::move(item));
      c.pop();
    }
    return true;
  }
  template <class Out>
  static void emit(const type& items, Out& out) {
    out.begin_array();
    for (const auto& item : items) C::emit(item, out);
    out.end_array();
  }
};

// The codec a field uses when none is named.
template <class T>
struct AutoCodec;
template <>
struct AutoCodec<std::string> {
  using type = StrC;
};
template <>
struct AutoCodec<bool> {
  using type = BoolC;
};
template <>
struct AutoCodec<double> {
  using type = F64;
};
template <>
struct AutoCodec<std::int64_t> {
  using type = I64;
};
template <>
struct AutoCodec<std::int32_t> {
  using type = I32;
};
template <>
struct AutoCodec<std::uint32_t> {
  using type = U32;
};
template <>
struct AutoCodec<std::uint64_t> {
  using type = U64;
};
template <>
struct AutoCodec<std::uint8_t> {
  using type = U8;
};
template <class T>
  requires std::is_enum_v<T>
struct AutoCodec<T> {
  using type = EnumC<T>;
};
template <class T>
  requires requires { RecordSpec<T>::name; }
struct AutoCodec<T> {
  using type = RecC<T>;
};
template <class T>
struct AutoCodec<std::vector<T>> {
  using type = ListC<typename AutoCodec<T>::type>;
};

template <class T>
using codec_for = typename AutoCodec<T>::type;

// ---------------------------------------------------------------------------
// Fields

enum class Presence {
  Required,           // missing: the read fails
  Defaulted,          // missing: the field's own default
  FromRecord,         // missing: taken from the record default built per read
  Optional,           // missing or null: absent; positional form must still give it
  OptionalDefaulted,  // missing or null: absent, in either form
};

struct NoDefault {};
// The default is the member's initialiser in the record's own declaration.
struct FromInit {};

// A default-constructed R, built once: the source of FromInit defaults.
template <class R>
const R& initial_record() {
  static const R r{};
  return r;
}

template <class R, class T, class C, class D>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
  D def;
  bool omit_absent = false;  // write: leave the key out when the optional is absent
  using codec = C;
  using value_type = T;
  using default_type = D;

  constexpr T& ref(R& r) const { return r.*member; }
  constexpr const T& ref(const R& r) const { return r.*member; }

  constexpr Field omitted_when_absent() const {
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
};

struct Auto {};
template <class C, class T>
struct pick_codec_s {
  using type = C;
};
template <class T>
struct pick_codec_s<Auto, T> {
  using type = codec_for<T>;
};
template <class C, class T>
using pick_codec = typename pick_codec_s<C, T>::type;

template <class C = Auto, class R, class T>
constexpr auto req(std::string_view key, T R::*m) {
  return Field<R, T, pick_codec<C, T>, NoDefault>{key, m, Presence::Required, {}};
}
template <class C = Auto, class R, class T, class D>
constexpr auto dflt(std::string_view key, T R::*m, D def) {
  return Field<R, T, pick_codec<C, T>, D>{key, m, Presence::Defaulted, def};
}
// Missing: the value the member's initialiser gives.
template <class C = Auto, class R, class T>
constexpr auto dflt(std::string_view key, T R::*m) {
  return Field<R, T, pick_codec<C, T>, FromInit>{key, m, Presence::Defaulted, {}};
}
template <class C = Auto, class R, class T>
constexpr auto rec(std::string_view key, T R::*m) {
  return Field<R, T, pick_codec<C, T>, NoDefault>{key, m, Presence::FromRecord, {}};
}
template <class C = Auto, class R, class U>
constexpr auto opt(std::string_view key, std::optional<U> R::*m) {
  return Field<R, std::optional<U>, pick_codec<C, U>, NoDefault>{key, m, Presence::Optional, {}};
}
template <class C = Auto, class R, class U>
constexpr auto opt_dflt(std::string_view key, std::optional<U> R::*m) {
  return Field<R, std::optional<U>, pick_codec<C, U>, NoDefault>{key, m, Presence::OptionalDefaulted, {}};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordSpec<R>::fields)>>;
}

template <class R>
concept HasRecordDefault = requires(const ReadCtx& c) {
  { RecordSpec<R>::record_default(c) } -> std::same_as<R>;
};

template <class F, class R>
bool read_field(const F& f, const Json& v, R& out, ReadCtx& c) {
  using T = typename F::value_type;
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      f.ref(out).reset();
      return true;
    }
    typename T::value_type tmp{};
    if (!F::codec::read(v, tmp, c)) return false;
    f.ref(out) = std::move(tmp);
    return true;
  } else {
    return F::codec::read(v, f.ref(out), c);
  }
}

// Fills a field whose value was not given. Returns false for a field that
// must be given.
template <class F, class R>
bool fill_missing(const F& f, R& out, const R* record_default, const ReadCtx& c) {
  using T = typename F::value_type;
  switch (f.presence) {
    case Presence::Required: return false;
    case Presence::Optional:
    case Presence::OptionalDefaulted:
      if constexpr (is_optional<T>::value) f.ref(out).reset();
      return true;
    case Presence::FromRecord: f.ref(out) = f.ref(*record_default); return true;
    case Presence::Defaulted:
      using D = typename F::default_type;
      if constexpr (std::is_same_v<D, FromInit>) f.ref(out) = f.ref(initial_record<R>());
      else if constexpr (std::is_invocable_v<const D&, const ReadCtx&>) f.ref(out) = f.def(c);
      else if constexpr (!std::is_same_v<D, NoDefault>) f.ref(out) = f.def();
      return true;
  }
  return false;
}

std::string count_text(std::string_view name, std::size_t n);

template <class R, std::size_t... I>
std::size_t key_index(std::string_view key, std::index_sequence<I...>) {
  constexpr auto& fs = RecordSpec<R>::fields;
  std::size_t found = sizeof...(I);
  (void)((std::get<I>(fs).key == key ? (found = I, true) : false) || ...);
  return found;
}

template <class R, std::size_t... I>
bool read_at(std::size_t idx, const Json& v, R& out, ReadCtx& c, std::index_sequence<I...>) {
  constexpr auto& fs = RecordSpec<R>::fields;
  bool ok = true;
  (void)((idx == I ? (ok = read_field(std::get<I>(fs), v, out, c), true) : false) || ...);
  return ok;
}

template <class R>
std::optional<R> make_record_default(const ReadCtx& c) {
  if constexpr (HasRecordDefault<R>) return RecordSpec<R>::record_default(c);
  else return std::nullopt;
}

template <class R, std::size_t... I>
bool read_object(const Json& v, R& out, ReadCtx& c, std::index_sequence<I...> seq) {
  constexpr auto& fs = RecordSpec<R>::fields;
  constexpr std::size_t N = sizeof...(I);
  std::bitset<N> seen;
  std::size_t pos = 0;
  for (const auto& [key, val] : v.get_ref<const Json::object_t&>()) {
    std::size_t idx = key_index<R>(key, seq);
    if (idx != N) {
      c.push_member(pos, key);
      if (seen[idx]) return c.fail(duplicate_field(key), Spot::Key);
      seen[idx] = true;
      if (!read_at(idx, val, out, c, seq)) return false;
      c.pop();
    }
    ++pos;
  }
  if (c.is_open(v)) return c.fail_incomplete();
  bool ok = true;
  ((ok && !seen[I] && std::get<I>(fs).presence == Presence::Required
        ? (ok = c.fail(missing_field(std::get<I>(fs).key), Spot::End))
        : true),
   ...);
  if (!ok) return false;
  std::optional<R> rd = make_record_default<R>(c);
  ((seen[I] ? true : fill_missing(std::get<I>(fs), out, rd ? &*rd : nullptr, c)), ...);
  return true;
}

template <class R, std::size_t... I>
bool read_array(const Json& v, R& out, ReadCtx& c, std::index_sequence<I...>) {
  constexpr auto& fs = RecordSpec<R>::fields;
  constexpr std::size_t N = sizeof...(I);
  const auto& arr = v.get_ref<const Json::array_t&>();
  std::optional<R> rd = make_record_default<R>(c);
  auto one = [&](const auto& f, std::size_t k) {
    if (k < arr.size()) {
      c.push_element(k);
      if (!read_field(f, arr[k], out, c)) return false;
      c.pop();
      return true;
    }
    if (c.is_open(v)) return c.fail_incomplete();
    if (f.presence == Presence::Optional || !fill_missing(f, out, rd ? &*rd : nullptr, c))
      return c.fail(invalid_length(k, count_text(RecordSpec<R>::name, N)), Spot::End);
    return true;
  };
  bool ok = true;
  ((ok = ok && one(std::get<I>(fs), I)), ...);
  if (!ok) return false;
  if (arr.size() > N) return c.fail(invalid_length(arr.size(), "fewer elements in array"), Spot::End);
  return true;
}

// Field names are written as they stand, so they must need no escape.
constexpr bool is_plain_key(std::string_view k) {
  for (char ch : k)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == '"' || ch == '\\') return false;
  return true;
}

// The written form of field I's name, "\"name\":", made when the program is
// compiled.
template <class R, std::size_t I>
struct QuotedKey {
  static constexpr std::string_view key = std::get<I>(RecordSpec<R>::fields).key;
  static_assert(is_plain_key(key), "a field name needs escaping");
  static constexpr std::array<char, key.size() + 3> text = [] {
    std::array<char, key.size() + 3> a{};
    a[0] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) a[i + 1] = key[i];
    a[key.size() + 1] = '"';
    a[key.size() + 2] = ':';
    return a;
  }();
  static constexpr std::string_view view{text.data(), text.size()};
};

template <class R, class Out, std::size_t... I>
void emit_fields(const R& r, Out& out, std::index_sequence<I...>) {
  constexpr auto& fs = RecordSpec<R>::fields;
  auto one = [&](const auto& f, std::string_view quoted) {
    using F = std::remove_cvref_t<decltype(f)>;
    using T = typename F::value_type;
    if constexpr (is_optional<T>::value) {
      const auto& o = f.ref(r);
      if (!o && f.omit_absent) return;
      out.field_key(f.key, quoted);
      out.current_key = f.key;
      if (o) F::codec::emit(*o, out);
      else out.null();
    } else {
      out.field_key(f.key, quoted);
      out.current_key = f.key;
      F::codec::emit(f.ref(r), out);
    }
  };
  out.begin_object(sizeof...(I));
  (one(std::get<I>(fs), QuotedKey<R, I>::view), ...);
  out.end_object();
}

}  // namespace detail

template <class R>
bool read_record(const Json& v, R& out, ReadCtx& c) {
  constexpr auto seq = std::make_index_sequence<detail::field_count<R>()>{};
  if (v.is_object()) return detail::read_object(v, out, c, seq);
  if (v.is_array()) return detail::read_array(v, out, c, seq);
  return c.fail(invalid_type(v, "struct " + std::string(RecordSpec<R>::name)));
}

template <class R, class Out>
void emit_record(const R& r, Out& out) {
  detail::emit_fields(r, out, std::make_index_sequence<detail::field_count<R>()>{});
}

// The record as a Json value (for views assembled further at run time).
template <class R>
Json write_record(const R& r, WriteCtx& w) {
  TreeOut out;
  emit_record(r, out);
  if (out.error && !w.error) w.error = out.error;
  return out.take();
}

// Index of `key` among R's fields, or the field count for an unknown key.
template <class R>
std::size_t field_index(std::string_view key) {
  return detail::key_index<R>(key, std::make_index_sequence<detail::field_count<R>()>{});
}

// ---------------------------------------------------------------------------
// Patches: a change to some fields of a record, derived from its description.
// A record that has one names it with `static constexpr std::string_view
// patch_name` in its RecordSpec. Every field may be left out or null (left as
// it is); the positional form must give every field, like the record's own.

namespace detail {

template <class Fields>
struct patch_values;
template <class... F>
struct patch_values<std::tuple<F...>> {
  static_assert((!is_optional<typename F::value_type>::value && ...), "a patchable field is never optional");
  using type = std::tuple<std::optional<typename F::value_type>...>;
};

}  // namespace detail

template <class R>
struct Patch {
  typename detail::patch_values<std::remove_cvref_t<decltype(RecordSpec<R>::fields)>>::type values;

  // The value given for R's field I, if any.
  template <std::size_t I>
  auto& given() {
    return std::get<I>(values);
  }
  template <std::size_t I>
  const auto& given() const {
    return std::get<I>(values);
  }
  bool operator==(const Patch&) const = default;
};

namespace detail {

template <class R, std::size_t I, class F>
struct PatchField {
  std::string_view key;
  Presence presence = Presence::Optional;
  NoDefault def{};
  bool omit_absent = false;
  using codec = typename F::codec;
  using value_type = std::optional<typename F::value_type>;
  using default_type = NoDefault;

  constexpr value_type& ref(Patch<R>& p) const { return std::get<I>(p.values); }
  constexpr const value_type& ref(const Patch<R>& p) const { return std::get<I>(p.values); }
};

template <class R, std::size_t... I>
constexpr auto patch_fields(std::index_sequence<I...>) {
  constexpr auto& fs = RecordSpec<R>::fields;
  return std::make_tuple(PatchField<R, I, std::remove_cvref_t<decltype(std::get<I>(fs))>>{std::get<I>(fs).key}...);
}

template <class R, std::size_t... I>
void apply_patch_fields(R& r, const Patch<R>& p, std::index_sequence<I...>) {
  constexpr auto& fs = RecordSpec<R>::fields;
  ((p.template given<I>() ? (void)(std::get<I>(fs).ref(r) = *p.template given<I>()) : (void)0), ...);
}

}  // namespace detail

template <class R>
  requires requires { RecordSpec<R>::patch_name; }
struct RecordSpec<Patch<R>> {
  static constexpr std::string_view name = RecordSpec<R>::patch_name;
  static constexpr auto fields = detail::patch_fields<R>(std::make_index_sequence<detail::field_count<R>()>{});
};

// `r` with every field the patch gives replaced.
template <class R>
R apply_patch(R r, const Patch<R>& p) {
  detail::apply_patch_fields(r, p, std::make_index_sequence<detail::field_count<R>()>{});
  return r;
}

}  // namespace bv::json
