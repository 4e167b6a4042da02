// Error value: a message with a chain of causes, built by wrapping errors in
// context texts. Prints either its outermost message or its report form.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace karvel::platform {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // "No such file or directory (os error 2)".
  static Error from_errno(int err);
  // An operating-system error code in the form of from_errno; other categories
  // give their own message.
  static Error from_error_code(const std::error_code& ec);

  // Wraps this error: `context` becomes the outermost message, everything so
  // far becomes its causes.
  [[nodiscard]] Error context(std::string context) const&;
  [[nodiscard]] Error context(std::string context) &&;

  const std::string& message() const { return chain_.front(); }
  // The causes, from the outermost inward (without the message itself).
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // The message followed by every cause.
  const std::vector<std::string>& chain() const { return chain_; }

  // The report form:
  //   message
  //
  //   Caused by:
  //       cause            (one cause)
  //       0: cause         (several causes, index right-aligned in five columns)
  std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

// The text of an operating-system error: strerror text, " (os error N)".
std::string os_error_text(int err);

// Success with a value, or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

}  // namespace karvel::platform
