// Errors as values: a text with an optional chain of causes, and Result<T>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace bv {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, Error inner) : message(std::move(m)), cause(std::make_shared<const Error>(std::move(inner))) {}

  // The message followed by each cause, outermost first, joined by ": ".
  std::string chain() const {
    std::string out = message;
    for (const Error* c = cause.get(); c; c = c->cause.get()) out += ": " + c->message;
    return out;
  }
};

// A value or an error of type E (in_place construction keeps T and E apart
// even when one converts to the other).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// For operations that return nothing on success.
struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace bv
