#pragma once
// Outcomes of operations at the program's I/O edges (files, processes, the network, the system
// proxy): a value or an error whose message is in the system's own words (the Chinese text the user
// sees where there is one). Exceptions are for programming errors only and never cross a Qt slot,
// a thread boundary or a C callback.
//
// Threading: plain values, any thread. Standard C++ only, so the platform layer uses them too.
#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane {

// The error half of a result. Built with fail("…").
struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

// Success with a value of type T, or an Error.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is meaningless");

 public:
  Result(T value) : _v(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : _v(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return _v.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(_v);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(_v);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(_v));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(_v) : std::move(fallback); }

  // The error's message; empty on success.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(_v).message;
  }

 private:
  std::variant<T, Error> _v;
};

// Success without a value, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : _ok(false), _error(std::move(error.message)) {}  // NOLINT: implicit by design
  static Status success() { return Status(); }
  static Status failure(std::string why) { return Status(Error{std::move(why)}); }

  bool ok() const { return _ok; }
  explicit operator bool() const { return _ok; }
  // The error's message; empty on success.
  const std::string& error() const { return _error; }

 private:
  bool _ok = true;
  std::string _error;
};

}  // namespace orvane
