#pragma once
// The one value-or-error type. Functions that can fail return Expected<T, E>: the value, or the
// error that prevented it. Errors travel up to the caller that can say what went wrong. Nothing
// in platform/ stops the run; above it, where the run cannot go on without the value, the
// product ends it with a console::Stop (console::stop, console::exit_with): main and the command
// line, the command flows, and below them the state, github, claude and reports modules. E is a
// plain Error unless a layer has a richer error its callers look into (the JSON reader's
// position, SQLite's result code). Every error type carries `message`: the whole text shown to
// the user.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnelo::platform {

// A failure described by its message, in the form shown to the user.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// The value of an operation that gives nothing back but can fail.
struct Done {
  bool operator==(const Done&) const = default;
};

// Marks an error when it must be told apart from a value (T and E convertible into each other).
template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E = Error>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error)
    requires(!std::is_same_v<T, E>)
      : data_(std::in_place_index<1>, std::move(error)) {}
  template <typename G>
  Expected(Unexpected<G> error) : data_(std::in_place_index<1>, E(std::move(error.error))) {}

  bool has_value() const { return data_.index() == 0; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(data_); }
  E& error() & { return std::get<1>(data_); }
  E&& error() && { return std::get<1>(std::move(data_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

// The outcome of an operation without a value: Done, or the error that stopped it.
template <typename E = Error>
using Status = Expected<Done, E>;

}  // namespace varnelo::platform

// Gives the value of an Expected expression, or returns its error from the enclosing function
// (whose return type must accept an Unexpected of that error).
#define VARNELO_TRY(expression)                                              \
  ({                                                                         \
    auto&& varnelo_try_result_ = (expression);                               \
    if (!varnelo_try_result_)                                                \
      return ::varnelo::platform::unexpected(std::move(varnelo_try_result_).error()); \
    std::move(varnelo_try_result_).value();                                  \
  })
