// Errors are values. An Error carries a message for logs, an optional cause
// it wraps (so callers can still test for the cause through the wrapping),
// and an optional identity for fixed errors that callers compare against.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varnel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A fixed error with an identity of its own; copies share the identity.
  static Error Sentinel(std::string message);

  // An error whose text is `message` and which keeps `cause` inside it.
  static Error WithCause(std::string message, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has `target`'s identity.
  bool Is(const Error& target) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> id_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Wraps `cause` as "<prefix>: <cause message>", the common "%w" shape.
inline Error Wrap(Error cause, std::string_view prefix) {
  std::string msg = fmt::format("{}: {}", prefix, cause.message());
  return Error::WithCause(std::move(msg), std::move(cause));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Formats the prefix, then wraps: Wrapf(err, "runner: dial {}", url) reads
// "runner: dial <url>: <err>".
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// A value or the Error that stopped it. [[nodiscard]]: an ignored Result is
// an ignored failure; where ignoring is right, cast to void and say why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // The inherited constructors leave out the base's copy and move; these let
  // a std::expected (from and_then, transform) become a Result.
  Result(const Base& b) : Base(b) {}        // NOLINT: implicit by design
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit by design
};
using Status = Result<void>;

inline Status OkStatus() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Errorf(f, std::forward<Args>(args)...));
}

// Error text of a Status/Result, or "" when it holds a value.
template <typename T>
std::string ErrText(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// A sentence for people from an internal error: the lower-case part prefix
// ("runner: ") is cut, the first letter is capitalised, a full stop is added,
// and bearer tokens and sign-in links are hidden.
std::string ForPeople(std::string_view message);
inline std::string ForPeople(const Error& err) { return ForPeople(err.message()); }

// Hides bearer tokens and sign-in links inside any text.
std::string HideSecrets(std::string_view text);

}  // namespace varnel

// Propagates an error out of the enclosing function; yields the value.
#define TRY(expr)                                                                             \
  __extension__({                                                                             \
    auto&& varnel_try_result_ = (expr);                                                       \
    if (!varnel_try_result_) return ::std::unexpected(std::move(varnel_try_result_).error()); \
    std::move(varnel_try_result_).value();                                                    \
  })

template <>
struct fmt::formatter<varnel::Error> : fmt::formatter<std::string_view> {
  auto format(const varnel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
